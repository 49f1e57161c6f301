// Token and certificate GUIDs: "#"-joined texts ending in the base64 of a GOST R 34.11-2012
// 512-bit digest, stable across runs and re-attachments. Used by the API and event services.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

// GOST R 34.11-2012 with a 512-bit result.
std::vector<uint8_t> streebog512(const void* data, size_t size);

// "1#" + Base64(H("<len>#<manufacturer>#<len>#<model>#<len>#<serial>")): 90 characters.
std::string makeTokenGuid(const std::string& manufacturerId, const std::string& model,
                          const std::string& serialNumber);

// The GUID of a token object with manufacturerId(), model() and serialNumber().
template <typename Token>
std::string makeTokenGuid(const Token& token) {
    return makeTokenGuid(token.manufacturerId(), token.model(), token.serialNumber());
}

// "1#2#" + Base64(H(H(DER) || tokenGuid)): 92 characters.
std::string makeTokenCertGuid(X509* certificate, const std::string& tokenGuid);

// "1#1#" + Base64(H(DER)): 92 characters.
std::string makeTrustedCertGuid(X509* certificate);
