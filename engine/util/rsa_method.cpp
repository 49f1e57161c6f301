// The engine's RSA_METHOD.
#include "util/rsa_method.h"

#include <openssl/err.h>

#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"

namespace tveng {
namespace {

using RsaCryptFn = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);
using RsaFinishFn = int (*)(RSA*);

// One method for the whole process, built by tv_eng_rsa_meth_new. The saved defaults are the
// functions of the default RSA method at that time. RSA objects without an engine key are handed
// to them.
RSA_METHOD* g_method = nullptr;
RsaCryptFn g_defaultPrivEnc = nullptr;
RsaCryptFn g_defaultPrivDec = nullptr;
RsaFinishFn g_defaultFinish = nullptr;

// Private encrypt in RSA_METHOD form: it returns the signature length or -1. A token result of 1
// gives the length, for example 256 for a 2048-bit key. Other positive results give -1. Zero and
// negative results pass through unchanged.
int rsaPrivEnc(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return tv::guardCBoundary(-1, tveng::raiseEngError, [&]() -> int {
        EngKeyObj key = engKeyOfRsa(rsa);
        if (key.inst == nullptr) {
            return g_defaultPrivEnc(flen, from, to, rsa, padding);
        }
        if (flen < 0) {
            TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
            return -1;
        }
        RsaPaddingRecord record{padding, nullptr, nullptr};
        // Starts from RSA_size, the output size RSA_private_encrypt expects the caller's buffer to
        // have.
        size_t length = static_cast<size_t>(RSA_size(rsa));
        const int rc = key.ops->sign(&key, from, static_cast<size_t>(flen), to, &length, &record);
        return rc == 1 ? static_cast<int>(length) : (rc > 0 ? -1 : rc);
    });
}

int rsaPrivDec(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    return tv::guardCBoundary(-1, tveng::raiseEngError, [&]() -> int {
        EngKeyObj key = engKeyOfRsa(rsa);
        if (key.inst == nullptr) {
            return g_defaultPrivDec(flen, from, to, rsa, padding);
        }
        // A negative length and a missing slot6 entry each fail with -1, each with its own error.
        if (flen < 0 || key.ops->slot6 == nullptr) {
            TVENG_ERR(flen < 0 ? ERR_R_PASSED_INVALID_ARGUMENT : function_not_permitted);
            return -1;
        }
        // RSA_private_decrypt knows no OAEP digest or label: PKCS#1's SHA-1 defaults.
        CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
        // Only OAEP padding gets parameters. Every other padding goes to the token with none.
        RsaPaddingRecord record{padding, padding == RSA_PKCS1_OAEP_PADDING ? &oaep : nullptr,
                                nullptr};
        size_t length = static_cast<size_t>(RSA_size(rsa));
        const int rc = reinterpret_cast<RsaDecryptFn>(key.ops->slot6)(
            &key, to, &length, from, static_cast<size_t>(flen), &record);
        // Unlike rsaPrivEnc, every failure code becomes -1.
        return rc == 1 ? static_cast<int>(length) : -1;
    });
}

// Frees the engine key and detaches it, so the RSA no longer refers to the freed instance. The
// default finish then runs in every case, even if the guarded part failed. The result is its
// return value, or 1 when there is none.
int rsaFinish(RSA* rsa) {
    tv::guardCBoundaryVoid(raiseEngError, [&] {
        EngKeyObj key = engKeyOfRsa(rsa);
        if (key.inst != nullptr) {
            key.ops->free(&key);
            engKeyDetachRsa(rsa);
        }
    });
    return g_defaultFinish != nullptr ? g_defaultFinish(rsa) : 1;
}

}  // namespace
}  // namespace tveng

using namespace tveng;

// Returns 1 at once if the method already exists. Otherwise it copies the current default RSA
// method with flags cleared and replaces only priv_enc, priv_dec and finish, leaving every other
// operation as OpenSSL's.
int tv_eng_rsa_meth_new() {
    if (g_method != nullptr) {
        return 1;
    }
    const RSA_METHOD* base = RSA_get_default_method();
    RSA_METHOD* method = RSA_meth_dup(base);
    if (method == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // The defaults are taken from base, the method that was copied.
    g_defaultPrivEnc = RSA_meth_get_priv_enc(base);
    g_defaultPrivDec = RSA_meth_get_priv_dec(base);
    g_defaultFinish = RSA_meth_get_finish(base);
    if (RSA_meth_set_flags(method, 0) != 1 || RSA_meth_set_priv_enc(method, rsaPrivEnc) != 1 ||
        RSA_meth_set_priv_dec(method, rsaPrivDec) != 1 ||
        RSA_meth_set_finish(method, rsaFinish) != 1) {
        RSA_meth_free(method);
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // Set only after every setter succeeded, so g_method is either null or complete.
    g_method = method;
    return 1;
}

// After this, tv_eng_rsa_new fails until the method is built again. The saved default functions
// are kept.
void tv_eng_rsa_meth_free() {
    RSA_meth_free(g_method);
    g_method = nullptr;
}

// Makes an RSA bound to the engine's method. Before tv_eng_rsa_meth_new, or after
// tv_eng_rsa_meth_free, it gives null with engine_has_not_been_initialized.
RSA* tv_eng_rsa_new() {
    return tv::guardCBoundary<RSA*>(nullptr, tveng::raiseEngError, [&]() -> RSA* {
        if (g_method == nullptr) {
            TVENG_ERR(engine_has_not_been_initialized);
            return nullptr;
        }
        // RsaPtr frees the RSA on every early return. release hands ownership to the caller only
        // on success.
        openssl::RsaPtr rsa(RSA_new());
        if (!rsa) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return nullptr;
        }
        if (RSA_set_method(rsa.get(), g_method) != 1) {
            TVENG_ERR(ERR_R_RSA_LIB);
            return nullptr;
        }
        // Marks the private key as held outside the RSA object.
        RSA_set_flags(rsa.get(), RSA_FLAG_EXT_PKEY);
        return rsa.release();
    });
}
