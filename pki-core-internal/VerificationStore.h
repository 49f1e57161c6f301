// fillX509Store: the certificate store one CMS or time-stamp verification checks chains against:
// the page's CA certificates and CRLs and the device's CA certificates.
#pragma once

#include <string>
#include <vector>

#include "Pkcs11DeviceBase.h"
#include "tv/openssl_handles.h"

// CA texts are PEM or Base64 DER (as the certificate text constructor takes them), CRL texts
// Base64 DER. With verifyCertificate and no CA certificate from either source:
// NoCaCertificatesFoundException. When CRLs are given the store checks the leaf against them.
openssl::X509StorePtr fillX509Store(const Pkcs11DeviceBase* device,
                                    const std::vector<std::string>& caCertificates,
                                    const std::vector<std::string>& crls, bool verifyCertificate);
