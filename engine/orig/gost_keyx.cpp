// GOST pkey encrypt, decrypt and derive: find the engine key and call its GOST slot.
#include "orig/gost_keyx.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "orig/gost_key_ops.h"
#include "orig/gost_key_params.h"
#include "orig/gost_pkey_data.h"
#include "soft/soft_ec_key.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "util/engine_key.h"
#include "util/errors.h"

namespace {

// Callers treat a null inst in the result as "no engine key". This happens, for example, when the
// pkey has no EC_KEY and gostEcOf passes NULL on.
tveng::EngKeyObj engineKeyOf(const EVP_PKEY* pkey) {
    return tveng::engKeyOfEc(tveng::gostEcOf(pkey));
}

// A software key pair of the recipient's type on the recipient's parameter set.
openssl::EvpPkeyPtr ephemeralFor(EVP_PKEY* recipient) {
    // Every failure queues an error and returns an empty handle. The handle frees any pkey built
    // so far.
    openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return pkey;
    }
    // The ephemeral key takes the recipient's base type and curve, so sender and recipient keys
    // share one group.
    const int curve = tveng::gostCurveOf(recipient);
    if (curve == NID_undef ||
        tveng::gostAssignNewKey(pkey.get(), EVP_PKEY_get_base_id(recipient), curve) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return openssl::EvpPkeyPtr();
    }
    // At this point the new key holds only parameters. Its engine key's generate slot then makes
    // the key pair.
    tveng::EngKeyObj obj = engineKeyOf(pkey.get());
    if (obj.inst == nullptr || obj.ops->generate == nullptr ||
        reinterpret_cast<tveng::GenerateFn>(obj.ops->generate)(&obj) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return openssl::EvpPkeyPtr();
    }
    return pkey;
}

int encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen, const unsigned char* in,
            size_t inlen) {
    // These NULL arguments return 0, while every later failure returns -1.
    if (outlen == nullptr || ctx == nullptr || in == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const tveng::GostPkeyData* data = tveng::gostPkeyData(ctx);
    EVP_PKEY* sender = EVP_PKEY_CTX_get0_peerkey(ctx);
    openssl::EvpPkeyPtr ephemeral(nullptr);
    // Without a peer key, an ephemeral sender is made, but only for the three transport ciphers.
    // setCipher stores only these three, so the usual way to fail here is a context with no data,
    // which reads as cipher 0.
    if (sender == nullptr) {
        const int cipher = data != nullptr ? data->cipherNid : 0;
        if (cipher != NID_id_Gost28147_89 && cipher != NID_kuznyechik_ctr &&
            cipher != NID_magma_ctr) {
            return -1;
        }
        ephemeral = ephemeralFor(EVP_PKEY_CTX_get0_pkey(ctx));
        if (!ephemeral) {
            return -1;
        }
        sender = ephemeral.get();
    }
    // The sender's engine key does the encryption and also receives the sender pkey. The recipient
    // is read from ctx.
    tveng::EngKeyObj key = engineKeyOf(sender);
    if (key.inst == nullptr || key.ops->encrypt == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return -1;
    }
    return reinterpret_cast<tveng::GostEncryptFn>(key.ops->encrypt)(&key, ctx, out, outlen, in,
                                                                    inlen, sender);
}

}  // namespace

int tv_eng_gost_pkey_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                             const unsigned char* in, size_t inlen) {
    // The guard's fallback value of -1 matches encrypt's own failure value. Decrypt and derive use
    // 0 instead.
    return tv::guardCBoundary(-1, tveng::raiseEngError,
                              [&]() -> int { return encrypt(ctx, out, outlen, in, inlen); });
}

int tv_eng_gost_pkey_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outlen,
                             const unsigned char* in, size_t inlen) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        // Decryption dispatches on the context's own key, the recipient, whereas encrypt
        // dispatches on the sender. A missing key or slot returns 0 without queuing an error.
        tveng::EngKeyObj key = engineKeyOf(ctx != nullptr ? EVP_PKEY_CTX_get0_pkey(ctx) : nullptr);
        if (key.inst == nullptr || key.ops->slot8 == nullptr) {
            return 0;
        }
        return reinterpret_cast<tveng::GostDecryptFn>(key.ops->slot8)(&key, ctx, out, outlen, in,
                                                                      inlen);
    });
}

int tv_eng_gost_pkey_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keylen) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        // Derivation also dispatches on the context's own key. The slot reads the peer key and the
        // UKM from ctx.
        tveng::EngKeyObj obj = engineKeyOf(ctx != nullptr ? EVP_PKEY_CTX_get0_pkey(ctx) : nullptr);
        if (obj.inst == nullptr || obj.ops->derive == nullptr) {
            return 0;
        }
        return reinterpret_cast<tveng::GostDeriveFn>(obj.ops->derive)(&obj, ctx, key, keylen);
    });
}
