// One file of a certificate store folder, whatever the user dropped there: PEM text with one or
// more certificates, one DER certificate, or something else (a key, notes). Used by the store
// folder reader, which skips and logs the files that give no certificate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tv/openssl_handles.h"

using CertificateList = std::vector<openssl::X509Ptr>;

struct CertificateFile {
    CertificateList certificates;
    std::string problem;  // why the file gives no certificate; empty when it gave some
};

// Every PEM certificate of the text, or else the whole of it as one DER certificate. A file that
// holds no certificate, or whose certificate is damaged (a bad PEM block or DER inside it), gives
// no certificate and a problem text. Throws OpensslException only when memory runs out.
CertificateFile decodeCertificateFile(std::string_view bytes);
