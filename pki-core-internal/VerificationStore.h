// fillX509Store: the certificate store one CMS or time-stamp verification checks chains against:
// the page's CA certificates and CRLs and the device's CA certificates.
#pragma once

#include <string>
#include <vector>

#include "Pkcs11DeviceBase.h"
#include "tv/openssl_handles.h"

// CA and CRL texts are PEM or Base64 DER (read as the certificate text constructor reads its
// text). With verifyCertificate and no CA certificate from either source:
// NoCaCertificatesFoundException. When CRLs are given the store checks the leaf against them.
openssl::X509StorePtr fillX509Store(const Pkcs11DeviceBase* device,
                                    const std::vector<std::string>& caCertificates,
                                    const std::vector<std::string>& crls, bool verifyCertificate);

// One CRL text as fillX509Store reads it: Base64DecodeException for a text that is not Base64
// once its armour is gone, OpensslException for one that holds no DER CRL.
openssl::X509CrlPtr readCrlText(const std::string& text);
