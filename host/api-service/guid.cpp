// GUID builders over the tv_crypt Streebog-512 hash.
#include "guid.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "openssl/gost-digest.h"
#include "openssl/util.h"

namespace {

// kVersion opens every GUID. In certificate GUIDs a kind follows it ("1#1#" for trusted, "1#2#"
// for token certificates), so the two kinds of GUID can never be equal, whatever their digests.
const std::string kVersion = "1";
const std::string kTrustedKind = "1";
const std::string kTokenKind = "2";

std::string base64(const std::vector<uint8_t>& bytes) {
    return base64Encode(bytes.data(), bytes.size());
}

// Hashes the certificate's DER encoding. A trusted GUID carries this digest as it is; a token
// certificate GUID hashes it again, followed by the token GUID.
std::vector<uint8_t> derDigest(X509* certificate) {
    const std::string der = certificateDer(certificate);
    return streebog512(der.data(), der.size());
}

}  // namespace

std::vector<uint8_t> streebog512(const void* data, size_t size) {
    // NID_id_GostR3411_2012_512 is OpenSSL's object id for the 512-bit GOST R 34.11-2012 hash, so
    // the result is 64 bytes.
    return *gostSoftwareDigest(NID_id_GostR3411_2012_512, static_cast<const uint8_t*>(data), size);
}

std::string makeTokenGuid(const std::string& manufacturerId, const std::string& model,
                          const std::string& serialNumber) {
    // Each text is preceded by its length, so a "#" inside a text cannot make two tokens equal.
    const std::string identity = std::to_string(manufacturerId.size()) + "#" + manufacturerId +
                                 "#" + std::to_string(model.size()) + "#" + model + "#" +
                                 std::to_string(serialNumber.size()) + "#" + serialNumber;
    // Base64 of a 64-byte digest is 88 characters; with the "1#" prefix that gives the 90
    // characters stated in guid.h.
    return kVersion + "#" + base64(streebog512(identity.data(), identity.size()));
}

std::string makeTokenCertGuid(X509* certificate, const std::string& tokenGuid) {
    std::vector<uint8_t> input = derDigest(certificate);
    input.insert(input.end(), tokenGuid.begin(), tokenGuid.end());
    // The token GUID is part of the hashed input, so the same certificate on two different tokens
    // gets two different GUIDs.
    return kVersion + "#" + kTokenKind + "#" + base64(streebog512(input.data(), input.size()));
}

// Depends only on the certificate's DER, so the same certificate gives the same GUID whatever its
// place in the store.
std::string makeTrustedCertGuid(X509* certificate) {
    return kVersion + "#" + kTrustedKind + "#" + base64(derDigest(certificate));
}
