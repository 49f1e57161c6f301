// Certificates made in memory for the keeper's tests: RSA and ECDSA keys, CAs, intermediates and
// leaf certificates with chosen DNS names and IP addresses.
#pragma once

#include <string>
#include <vector>

#include "tv/openssl_handles.h"

namespace keeper_testing {

enum class KeyKind { rsa, ecdsa };

openssl::EvpPkeyPtr makeKey(KeyKind kind);

struct CertificateSpec {
    std::string commonName;
    bool ca = false;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
};

// Signed by `issuerKey` under `issuer`'s name; self-signed when `issuer` is null.
openssl::X509Ptr makeCertificate(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer,
                                 EVP_PKEY* issuerKey);

}  // namespace keeper_testing
