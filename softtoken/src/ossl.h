// Small OpenSSL conversions used by the RSA and EC mechanism families.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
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
// The key that the parameters built in bld describe, of OpenSSL key type typeName ("RSA", "EC");
// a key that OpenSSL refuses gives CKR_KEY_HANDLE_INVALID.
openssl::EvpPkeyPtr pkeyFromParams(const char* typeName, OSSL_PARAM_BLD* bld, bool isPrivate);
// The one-shot digest of data with md.
Bytes digest(const EVP_MD* md, const Bytes& data);
// The message digest of a CKM_SHA* / CKM_MD5 hash mechanism or a CKG_MGF1_* value; nullptr if none.
const EVP_MD* mdOfMechanism(CK_MECHANISM_TYPE mech);
const EVP_MD* mdOfMgf(CK_ULONG mgf);

}  // namespace ossl
}  // namespace softtoken
