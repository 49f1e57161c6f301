// The user's certificate stores ("ROOT", "CA", "MY") as folders of PEM/DER files:
// $TV_CERT_STORE_DIR/<NAME>, by default $XDG_CONFIG_HOME/tavinel/cert-stores/<NAME>. "ROOT" also
// takes the system's CA folder ($TV_SYSTEM_CA_DIR, default /etc/ssl/certs; empty for none).
// Used by the trust store.
#pragma once

#include <string>

#include "certificate-file.h"

// The folder that holds the store `name`.
std::string storeFolder(const std::string& name);

// Every certificate of the store, files in name order, certificates in file order; a file may hold
// several PEM certificates or one DER certificate. A missing folder is an empty store, and so is
// one that cannot be opened (the user's permissions, a file or a link loop in its place; logged
// with its path); a failure while listing an open folder throws Win32Exception. A file that cannot
// be read, is larger than 4 MiB (never read), holds no certificate or a damaged one is skipped and
// logged with its path at error; an entry that is no file (a sub-folder, a FIFO, a dangling link or
// a link loop) is skipped and logged at warning, and never opened. Each refusal is logged once per
// process, however often the stores are read.
CertificateList readSystemStore(const std::string& name);

// The certificates of one folder as readSystemStore reads them.
CertificateList readCertificateFolder(const std::string& folder);
