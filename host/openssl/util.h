// The host's small OpenSSL helpers: certificate and data digests by digest NID (the control
// service's GUIDs use NID 983, GOST R 34.11-2012 512-bit), GOST-key / self-signed / CA tests of
// certificates, and PEM text to certificate. Failures throw OpensslException.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "tv/openssl_handles.h"

// X509_digest of the certificate's DER encoding, EVP_MD_get_size bytes. The digest is looked up
// by the NID's short name, so an engine's digest registered under that name is found; without
// one, GOST R 34.11-2012 (NIDs 982, 983) is computed by tv_crypt.
std::vector<unsigned char> certificateDigest(int nid, const X509* certificate);
// Digest of `length` bytes at `data`, EVP_MD_get_size bytes.
std::vector<unsigned char> dataDigest(int nid, const unsigned char* data, size_t length);

// The public key is GOST R 34.10-2001 or GOST R 34.10-2012 (256 or 512 bits). Throws when OpenSSL
// cannot decode the certificate's public key.
bool isGostKey(const X509* certificate);
bool isSelfSigned(X509* certificate);
bool isCa(X509* certificate);

// One certificate from PEM text (the built-in trust anchors).
openssl::X509Ptr readPemCertificate(const char* pem, size_t length);

// Standard base64 (RFC 4648 alphabet, "=" fill, one line).
std::string base64Encode(const unsigned char* data, size_t length);
// The certificate's DER encoding. Throws OpensslException.
std::string certificateDer(const X509* certificate);
