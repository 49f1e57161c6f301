// Token GOST key.
#include "hard/token_gost_key.h"

#include <openssl/err.h>

#include <cstring>
#include <new>

#include "orig/gost_base_key.h"
#include "orig/gost_key_ops.h"
#include "p11/gost_dealer.h"
#include "p11/gost_key_object.h"
#include "soft/soft_ec_key.h"
#include "util/engine_key.h"
#include "util/errors.h"
#include "util/lock.h"
#include "tv/secure_bytes.h"

namespace tveng {
namespace {

// VKO derivation takes only a UKM of exactly this many bytes; a 16-byte UKM is refused with
// wrong_ukm_len before the token is asked for anything.
constexpr size_t kVkoUkmLength = 8;

// Deriving from GostBaseKey lets instOf turn the base pointer back into this type with a
// static_cast. A null priv.inst marks a public-only key; dealer carries the token session that
// signs and derives.
struct TokenGostKey : GostBaseKey {
    GostDealerObj dealer;
    GostKeyObj priv;
};

// The instance pointer of a GOST key is its GostBaseKey part.
TokenGostKey* instOf(const EngKeyObj* key) {
    GostBaseKey* base = gostBaseKeyOf(key);
    return base == nullptr ? nullptr : static_cast<TokenGostKey*>(base);
}

LazyTable<EngKeyOps> g_table;

// Frees only the parts that were set, so it serves both half-built instances and complete ones.
void releaseParts(TokenGostKey* inst) {
    if (inst->priv.inst != nullptr) {
        inst->priv.ops->free(&inst->priv);
    }
    if (inst->dealer.inst != nullptr) {
        inst->dealer.ops->free(&inst->dealer);
    }
}

// The base part is released before the token parts and the instance. Clearing key->inst makes a
// second call return at the null check.
void gostKeyFree(EngKeyObj* key) {
    TokenGostKey* inst = instOf(key);
    if (inst == nullptr) {
        return;
    }
    gostBaseKeyRelease(inst);
    releaseParts(inst);
    delete inst;
    key->inst = nullptr;
}

bool hasPrivate(const TokenGostKey* inst) {
    if (inst == nullptr || inst->priv.inst == nullptr) {
        TVENG_ERR(could_not_find_private_key);
        return false;
    }
    return true;
}

// The trailing parameter is ignored. The dealer signs with the private object, and only keys that
// have one reach it.
int gostKeySign(EngKeyObj* key, const unsigned char* in, size_t inLength, unsigned char* out,
                size_t* outLength, void*) {
    TokenGostKey* inst = instOf(key);
    if (!hasPrivate(inst)) {
        return 0;
    }
    return inst->dealer.ops->sign(&inst->dealer, &inst->priv, in, inLength, out, outLength);
}

// Copies the derived secret (which must be exactly outLength bytes) out and destroys it on the
// token whatever happened; 1 only when both worked.
int takeSecret(SecretObj secret, unsigned char* out, size_t outLength) {
    if (secret.inst == nullptr) {
        return 0;
    }
    tv::SecureBytes value;
    int copied = secret.ops->value(&secret, value);
    // A length mismatch counts as a failed copy, so nothing is written to out. The secret is still
    // destroyed below.
    if (copied == 1 && value.size() != outLength) {
        TVENG_ERR(wrong_kek_len);
        copied = 0;
    }
    if (copied == 1) {
        std::memcpy(out, value.data(), outLength);
    }
    const int destroyed = secret.ops->destroy(&secret);
    secret.ops->free(&secret);
    return copied == 1 && destroyed == 1 ? 1 : 0;
}

// Unlike VKO, this puts no limit on the UKM length. Only the size of the derived secret is
// checked, in takeSecret.
int gostKeyDeriveKeg(EngKeyObj* key, const GostDeriveParams* params, unsigned char* out,
                     size_t outLength) {
    TokenGostKey* inst = instOf(key);
    if (params == nullptr || out == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!hasPrivate(inst)) {
        return 0;
    }
    return takeSecret(
        inst->dealer.ops->derive_keg(&inst->dealer, &inst->priv, params->peer, params->peerLength,
                                     params->ukm, params->ukmLength),
        out, outLength);
}

// The order of checks is null parameters, then UKM length, then the private part; each failure
// raises its own error.
int gostKeyDeriveVko(EngKeyObj* key, const GostDeriveParams* params, unsigned char* out,
                     size_t outLength) {
    TokenGostKey* inst = instOf(key);
    if (params == nullptr || out == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (params->ukmLength != kVkoUkmLength) {
        TVENG_ERR(wrong_ukm_len);
        return 0;
    }
    if (!hasPrivate(inst)) {
        return 0;
    }
    return takeSecret(
        inst->dealer.ops->derive_vko(&inst->dealer, &inst->priv, params->peer, params->peerLength,
                                     params->ukm, params->ukmLength),
        out, outLength);
}

// A key with no private part has nothing on the token to invalidate, so it reports success.
int gostKeyInvalidate(EngKeyObj* key) {
    TokenGostKey* inst = instOf(key);
    if (inst == nullptr || inst->priv.inst == nullptr) {
        return 1;
    }
    return inst->priv.ops->invalidate(&inst->priv);
}

// The table is built once. The derive functions are stored in untyped slots through DeriveFn, so
// users must cast them back to that type.
const EngKeyOps* tokenGostTable() {
    return lazyTable(g_table, [](EngKeyOps& ops) {
        fillGostBaseKey(ops);
        ops.free = gostKeyFree;
        ops.sign = gostKeySign;
        ops.invalidate = gostKeyInvalidate;
        ops.slot6 = reinterpret_cast<void*>(static_cast<DeriveFn>(gostKeyDeriveKeg));
        ops.slot7 = reinterpret_cast<void*>(static_cast<DeriveFn>(gostKeyDeriveVko));
    });
}

}  // namespace

int tokenGostKeyAttach(EC_KEY* ec, SessObj session, CK_OBJECT_HANDLE privateKey,
                       CK_OBJECT_HANDLE publicKey) {
    const EngKeyOps* table = tokenGostTable();
    if (ec == nullptr || table == nullptr) {
        TVENG_ERR(ec == nullptr ? ERR_R_PASSED_NULL_PARAMETER : ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // Handle 0 gives a null object, which is not an error. A nonzero handle that cannot be read
    // fails before anything is allocated.
    GostKeyObj priv = privateKey == 0 ? gostKeyObjectNull() : gostKeyObjectNew(session, privateKey);
    if (privateKey != 0 && priv.inst == nullptr) {
        return 0;
    }
    GostPubObj pub = gostPubObjectNew(session, publicKey);
    // A null inst covers two cases: the public object could not be read, or the allocation failed.
    // The malloc error is raised only in the second case.
    auto* inst = pub.inst != nullptr ? new (std::nothrow) TokenGostKey{} : nullptr;
    if (inst == nullptr) {
        if (pub.inst != nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            pub.ops->free(&pub);
        }
        if (priv.inst != nullptr) {
            priv.ops->free(&priv);
        }
        return 0;
    }
    inst->priv = priv;
    // The dealer stays null until the public point is set, so an early failure has no session to
    // free.
    inst->dealer = gostDealerNull();
    // Algorithm and parameter set come from the private object when there is one, otherwise from
    // the public object.
    const int algorithm =
        priv.inst != nullptr ? priv.ops->algorithm(&priv) : pub.ops->algorithm(&pub);
    const int paramset = priv.inst != nullptr ? priv.ops->paramset(&priv) : pub.ops->paramset(&pub);
    const EngKeyObj key{table, static_cast<GostBaseKey*>(inst)};
    // The base part is not set up yet, so gostKeyFree is not used here. The parts and the instance
    // are freed directly.
    if (gostBaseKeySetup(key, ec, algorithm, paramset) != 1) {
        releaseParts(inst);
        delete inst;
        pub.ops->free(&pub);
        return 0;
    }
    const unsigned char* value = nullptr;
    size_t length = 0;
    int ok = pub.ops->value(&pub, &value, &length);
    ok = ok == 1 ? gostBaseKeySetPublic(inst, value, length) : 0;
    if (ok == 1) {
        inst->dealer = gostDealerNew(session);
        ok = inst->dealer.inst != nullptr ? 1 : 0;
    }
    pub.ops->free(&pub);
    // From here on the base part exists, so a failure goes through gostKeyFree on a copy of the
    // key, which releases the base, priv and dealer.
    if (ok != 1) {
        EngKeyObj owned = key;
        gostKeyFree(&owned);
        return 0;
    }
    // On success the result is the algorithm NID, not 1.
    return algorithm;
}

}  // namespace tveng
