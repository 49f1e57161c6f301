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
// several PEM certificates or one DER certificate. A missing folder is an empty store. A folder or
// file that cannot be read throws Win32Exception; a file that holds no certificate, or a damaged
// one, is skipped and logged with its name.
CertificateList readSystemStore(const std::string& name);

// The certificates of one folder as readSystemStore reads them.
CertificateList readCertificateFolder(const std::string& folder);
