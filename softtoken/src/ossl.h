// Small OpenSSL conversions and key objects used by the RSA and EC mechanism families.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include "bytes.h"
#include "tv/openssl_handles.h"

namespace softtoken {
namespace ossl {

// Throws CkError(rv) when an OpenSSL call reported failure (result <= 0).
void check(int result, CK_RV rv = CKR_FUNCTION_FAILED);
openssl::SecretBignumPtr bnFrom(const Bytes& big);
Bytes bnBytes(const BIGNUM* bn, size_t size = 0);
Bytes pkeyBn(const EVP_PKEY* key, const char* name, size_t size = 0);
// An empty RSA key, and an EC key on the curve nid, that compute with OpenSSL's own software
// methods. The token is loaded into processes that make an engine the default for keys (tvengine
// standalone); an EVP_PKEY_CTX there would hand the token's own computation to that engine.
openssl::RsaPtr newRsa();
openssl::EcKeyPtr newEcKey(int nid);
// The one-shot digest of data with md.
Bytes digest(const EVP_MD* md, const Bytes& data);
// The message digest of a CKM_SHA* / CKM_MD5 hash mechanism or a CKG_MGF1_* value; nullptr if none.
const EVP_MD* mdOfMechanism(CK_MECHANISM_TYPE mech);
const EVP_MD* mdOfMgf(CK_ULONG mgf);

}  // namespace ossl
}  // namespace softtoken
