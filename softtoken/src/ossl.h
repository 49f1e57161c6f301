// OpenSSL handle owners and small conversions used by the RSA and EC mechanism families.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {
namespace ossl {

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter>;
using Bn = std::unique_ptr<BIGNUM, Deleter>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter>;

// Throws CkError(rv) when an OpenSSL call reported failure (result <= 0).
void check(int result, CK_RV rv = CKR_FUNCTION_FAILED);
Bn bnFrom(const Bytes& big);
Bytes bnBytes(const BIGNUM* bn, size_t size = 0);
Bytes pkeyBn(const EVP_PKEY* key, const char* name, size_t size = 0);
// The key that the parameters built in bld describe, of OpenSSL key type typeName ("RSA", "EC");
// a key that OpenSSL refuses gives CKR_KEY_HANDLE_INVALID.
Pkey pkeyFromParams(const char* typeName, OSSL_PARAM_BLD* bld, bool isPrivate);
// The one-shot digest of data with md.
Bytes digest(const EVP_MD* md, const Bytes& data);
// The message digest of a CKM_SHA* / CKM_MD5 hash mechanism or a CKG_MGF1_* value; nullptr if none.
const EVP_MD* mdOfMechanism(CK_MECHANISM_TYPE mech);
const EVP_MD* mdOfMgf(CK_ULONG mgf);

}  // namespace ossl
}  // namespace softtoken
