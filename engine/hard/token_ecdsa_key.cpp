// Token ECDSA key.
#include "hard/token_ecdsa_key.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "crypto/point_conv.h"
#include "p11/ecdsa_dealer.h"
#include "p11/ecdsa_key_object.h"
#include "tv/openssl_handles.h"
#include "util/ec_key_method.h"
#include "util/engine_key.h"
#include "util/errors.h"
#include "util/lock.h"
#include "tv/secure_bytes.h"

namespace tveng {
namespace {

// Engine-key state behind one EC_KEY. ec is the wrapped key and is detached, not freed, on free.
// algorithm and curve come from the token's public object. priv is the private key object. dealer
// runs sign and derive on the session and stays null until the EC_KEY is set up in attach.
struct TokenEcdsaKey {
    EC_KEY* ec = nullptr;
    int algorithm = 0;
    int curve = 0;
    EcdsaDealerObj dealer{nullptr, nullptr};
    EcdsaKeyObj priv{nullptr, nullptr};
};

TokenEcdsaKey* instOf(const EngKeyObj* key) {
    return key == nullptr ? nullptr : static_cast<TokenEcdsaKey*>(key->inst);
}

LazyTable<EngKeyOps> g_table;
const EngKeyOps* tokenEcdsaTable();

// Frees only the parts that are present, so the clone and attach failure paths can call it on
// partly built keys.
void releaseParts(TokenEcdsaKey* inst) {
    if (inst->priv.inst != nullptr) {
        inst->priv.ops->free(&inst->priv);
    }
    if (inst->dealer.inst != nullptr) {
        inst->dealer.ops->free(&inst->dealer);
    }
}

void ecdsaKeyFree(EngKeyObj* key) {
    TokenEcdsaKey* inst = instOf(key);
    if (inst == nullptr) {
        return;
    }
    // Attach clears ec before freeing a key that never got attached, so only attached keys are
    // detached here.
    if (inst->ec != nullptr) {
        engKeyDetachEc(inst->ec);
    }
    releaseParts(inst);
    delete inst;
    key->inst = nullptr;
}

// The token's raw r || s (equal halves) into a new ECDSA_SIG at *extra.
int ecdsaKeySign(EngKeyObj* key, const unsigned char* in, size_t inLength, unsigned char* out,
                 size_t* outLength, void* extra) {
    // extra must point to an ECDSA_SIG* slot that receives the result. out keeps the token's raw
    // bytes.
    TokenEcdsaKey* inst = instOf(key);
    auto** result = static_cast<ECDSA_SIG**>(extra);
    if (inst == nullptr || out == nullptr || result == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (inst->dealer.ops->sign(&inst->dealer, &inst->priv, in, inLength, out, outLength) != 1) {
        return 0;
    }
    // Example: a 64-byte answer gives half 32. r is read from bytes 0 to 31 and s from bytes 32 to
    // 63, big-endian through BN_bin2bn. A zero or odd length is wrong data from the token.
    const size_t half = *outLength / 2;
    if (half == 0 || *outLength % 2 != 0) {
        TVENG_ERR(wrong_data_from_token);
        return 0;
    }
    openssl::BignumPtr r(BN_bin2bn(out, static_cast<int>(half), nullptr));
    openssl::BignumPtr s(BN_bin2bn(out + half, static_cast<int>(half), nullptr));
    ECDSA_SIG* sig = ECDSA_SIG_new();
    if (!r || !s || sig == nullptr || ECDSA_SIG_set0(sig, r.get(), s.get()) != 1) {
        ECDSA_SIG_free(sig);
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // ECDSA_SIG_set0 succeeded and sig owns r and s. If it fails, the smart pointers still free
    // them.
    r.release();
    s.release();
    *result = sig;
    return 1;
}

int ecdsaKeyInvalidate(EngKeyObj* key) {
    TokenEcdsaKey* inst = instOf(key);
    // Nothing to invalidate counts as success; otherwise the private object's own result is
    // returned.
    if (inst == nullptr || inst->priv.inst == nullptr) {
        return 1;
    }
    return inst->priv.ops->invalidate(&inst->priv);
}

int ecdsaKeyCurve(const EngKeyObj* key) {
    const TokenEcdsaKey* inst = instOf(key);
    return inst != nullptr ? inst->curve : 0;
}

// ECDH on the token: the shared secret in a new OPENSSL_malloc buffer; the derived object is
// destroyed on the token afterwards.
int ecdsaKeyComputeKey(EngKeyObj* key, unsigned char** secret, size_t* secretLength,
                       const EC_POINT* peer, const EC_KEY* own) {
    TokenEcdsaKey* inst = instOf(key);
    const EC_GROUP* group = own != nullptr ? EC_KEY_get0_group(own) : nullptr;
    if (inst == nullptr || secret == nullptr || secretLength == nullptr || peer == nullptr ||
        group == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The first point2oct call only sizes the encoding and the second fills it. A zero size, or a
    // second write of another length, is an EC library error.
    const size_t pointLength =
        EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
    std::vector<unsigned char> point(pointLength);
    if (pointLength == 0 ||
        EC_POINT_point2oct(group, peer, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                           nullptr) != pointLength) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    SecretObj derived =
        inst->dealer.ops->derive(&inst->dealer, point.data(), point.size(), &inst->priv);
    if (derived.inst == nullptr) {
        return 0;
    }
    tv::SecureBytes value;
    int ok = derived.ops->value(&derived, value);
    unsigned char* copy = nullptr;
    if (ok == 1) {
        // At least one byte is requested, so an empty secret is not mistaken for a failed
        // allocation.
        copy = static_cast<unsigned char*>(OPENSSL_malloc(value.empty() ? 1 : value.size()));
        if (copy == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            ok = 0;
        } else if (!value.empty()) {
            std::memcpy(copy, value.data(), value.size());
        }
    }
    // After a successful derive, the derived object is destroyed on the token and freed on every
    // path. A failed destroy also fails the call, and any copy is wiped with OPENSSL_clear_free.
    const int destroyed = derived.ops->destroy(&derived);
    derived.ops->free(&derived);
    if (ok != 1 || destroyed != 1) {
        OPENSSL_clear_free(copy, value.size());
        return 0;
    }
    *secret = copy;
    *secretLength = value.size();
    return 1;
}

// A token ECDSA key for a copy of the EC_KEY: the same session, handle, algorithm and curve.
EngKeyObj ecdsaKeyClone(EngKeyObj* key, EC_KEY* dest) {
    TokenEcdsaKey* from = instOf(key);
    const EngKeyOps* table = tokenEcdsaTable();
    auto* inst = from != nullptr && table != nullptr ? new (std::nothrow) TokenEcdsaKey{} : nullptr;
    if (inst == nullptr) {
        TVENG_ERR(from == nullptr ? ERR_R_PASSED_NULL_PARAMETER : ERR_R_MALLOC_FAILURE);
        return engKeyNull();
    }
    // The clone is bound to dest here but not attached to it. It copies the private object and
    // gets a dealer on the same session as the source's dealer.
    inst->ec = dest;
    inst->algorithm = from->algorithm;
    inst->curve = from->curve;
    inst->priv = ecdsaKeyObjectCopy(from->priv);
    inst->dealer = ecdsaDealerOnSessionOf(from->dealer);
    if (inst->priv.inst == nullptr || inst->dealer.inst == nullptr) {
        releaseParts(inst);
        delete inst;
        return engKeyNull();
    }
    return EngKeyObj{table, inst};
}

const EngKeyOps* tokenEcdsaTable() {
    return lazyTable(g_table, [](EngKeyOps& ops) {
        fillEngKeyBase(ops);
        ops.free = ecdsaKeyFree;
        ops.sign = ecdsaKeySign;
        ops.invalidate = ecdsaKeyInvalidate;
        // Slots 6 to 8 hold curve, compute-key and clone as untyped pointers. The casts fix the
        // signatures callers must cast back to.
        ops.slot6 = reinterpret_cast<void*>(&ecdsaKeyCurve);
        ops.slot7 = reinterpret_cast<void*>(static_cast<EcdsaComputeKeyFn>(ecdsaKeyComputeKey));
        ops.slot8 = reinterpret_cast<void*>(static_cast<EcdsaCloneFn>(ecdsaKeyClone));
    });
}

// Curve, public point and (when the EC_KEY has none) an empty private scalar.
int setUpEcKey(EC_KEY* ec, int curve, const EcdsaPubObj& pub) {
    // The group comes from the curve NID, and the point is the DER OCTET STRING the public object
    // returns.
    openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(curve));
    if (!group || EC_KEY_set_group(ec, group.get()) != 1) {
        TVENG_ERR(no_ec_group);
        return 0;
    }
    const unsigned char* point = nullptr;
    size_t length = 0;
    if (pub.ops->value(&pub, &point, &length) != 1 ||
        tv_eng_set_ossl_pub_key_from_octets(ec, point, length) != 1) {
        return 0;
    }
    // A zero BN_new scalar fills the EC_KEY's private key only when it has none; an existing one
    // is left alone.
    if (EC_KEY_get0_private_key(ec) == nullptr) {
        openssl::BignumPtr empty(BN_new());
        if (!empty || EC_KEY_set_private_key(ec, empty.get()) != 1) {
            TVENG_ERR(ERR_R_EC_LIB);
            return 0;
        }
    }
    return 1;
}

}  // namespace

int tokenEcdsaKeyAttach(EC_KEY* ec, SessObj session, CK_OBJECT_HANDLE privateKey,
                        CK_OBJECT_HANDLE publicKey) {
    const EngKeyOps* table = tokenEcdsaTable();
    if (ec == nullptr || table == nullptr) {
        TVENG_ERR(ec == nullptr ? ERR_R_PASSED_NULL_PARAMETER : ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EcdsaKeyObj priv = ecdsaKeyObjectNew(session, privateKey);
    if (priv.inst == nullptr) {
        return 0;
    }
    EcdsaPubObj pub = ecdsaPubObjectNew(session, publicKey);
    auto* inst = pub.inst != nullptr ? new (std::nothrow) TokenEcdsaKey{} : nullptr;
    if (inst == nullptr) {
        if (pub.inst != nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            pub.ops->free(&pub);
        }
        priv.ops->free(&priv);
        return 0;
    }
    inst->ec = ec;
    inst->algorithm = pub.ops->algorithm(&pub);
    inst->curve = pub.ops->curve(&pub);
    inst->priv = priv;
    inst->dealer = ecdsaDealerNull();
    EngKeyObj key{table, inst};
    if (engKeyAttachEc(ec, key) != 1) {
        // The attach failed, so ec is cleared first to keep ecdsaKeyFree from detaching a key that
        // was never attached.
        inst->ec = nullptr;
        ecdsaKeyFree(&key);
        pub.ops->free(&pub);
        return 0;
    }
    int ok = setUpEcKey(ec, inst->curve, pub);
    // The public object is only needed for setup and is freed whatever setup returned.
    pub.ops->free(&pub);
    if (ok == 1) {
        inst->dealer = ecdsaDealerNew(session);
        ok = inst->dealer.inst != nullptr ? 1 : 0;
    }
    if (ok != 1) {
        // The key is attached by now, so freeing it also detaches it from the EC_KEY. Anything
        // setUpEcKey already put on the EC_KEY stays.
        ecdsaKeyFree(&key);
        return 0;
    }
    return 1;
}

}  // namespace tveng
