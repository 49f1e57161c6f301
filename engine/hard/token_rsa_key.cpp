// Token RSA key.
#include "hard/token_rsa_key.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstdint>
#include <new>

#include "p11/rsa_dealer.h"
#include "p11/rsa_key_object.h"
#include "util/engine_key.h"
#include "util/errors.h"
#include "util/lock.h"
#include "util/rsa_method.h"

namespace tveng {
namespace {

// One instance per RSA. publicOnly starts at 1 and is cleared only when a private handle is given.
// rsa is set only after the key is attached to it.
struct TokenRsaKey {
    RSA* rsa = nullptr;
    int algorithm = 0;
    RsaDealerObj dealer{nullptr, nullptr};
    RsaKeyObj priv{nullptr, nullptr};
    uint8_t publicOnly = 1;
};

TokenRsaKey* instOf(const EngKeyObj* key) {
    return key == nullptr ? nullptr : static_cast<TokenRsaKey*>(key->inst);
}

LazyTable<EngKeyOps> g_table;

void releaseParts(TokenRsaKey* inst) {
    if (inst->priv.inst != nullptr) {
        inst->priv.ops->free(&inst->priv);
    }
    if (inst->dealer.inst != nullptr) {
        inst->dealer.ops->free(&inst->dealer);
    }
}

// The key is detached from its RSA before the token parts are freed. Clearing key->inst makes a
// repeated call do nothing.
void rsaKeyFree(EngKeyObj* key) {
    TokenRsaKey* inst = instOf(key);
    if (inst == nullptr) {
        return;
    }
    if (inst->rsa != nullptr) {
        engKeyDetachRsa(inst->rsa);
    }
    releaseParts(inst);
    delete inst;
    key->inst = nullptr;
}

int rsaKeyAlgorithm(const EngKeyObj* key) {
    const TokenRsaKey* inst = instOf(key);
    return inst != nullptr ? inst->algorithm : 0;
}

// The private half, or could_not_find_private_key with nothing sent to the token.
bool hasPrivate(const TokenRsaKey* inst) {
    if (inst == nullptr || inst->publicOnly != 0 || inst->priv.inst == nullptr) {
        TVENG_ERR(could_not_find_private_key);
        return false;
    }
    return true;
}

int rsaKeySign(EngKeyObj* key, const unsigned char* in, size_t inLength, unsigned char* out,
               size_t* outLength, void* padding) {
    TokenRsaKey* inst = instOf(key);
    if (!hasPrivate(inst)) {
        return 0;
    }
    return inst->dealer.ops->sign(&inst->dealer, &inst->priv, in, inLength, out, outLength,
                                  static_cast<const RsaPaddingRecord*>(padding));
}

// The padding record goes to the dealer unchanged; the token applies it.
int rsaKeyDecrypt(EngKeyObj* key, unsigned char* out, size_t* outLength, const unsigned char* in,
                  size_t inLength, const RsaPaddingRecord* padding) {
    TokenRsaKey* inst = instOf(key);
    if (!hasPrivate(inst)) {
        return 0;
    }
    return inst->dealer.ops->decrypt(&inst->dealer, &inst->priv, in, inLength, out, outLength,
                                     padding);
}

// With no private object there is nothing on the token to invalidate, so it reports success.
int rsaKeyInvalidate(EngKeyObj* key) {
    TokenRsaKey* inst = instOf(key);
    if (inst == nullptr || inst->priv.inst == nullptr) {
        return 1;
    }
    return inst->priv.ops->invalidate(&inst->priv);
}

// Decrypt sits in an untyped slot through RsaDecryptFn; users cast it back to that type.
const EngKeyOps* tokenRsaTable() {
    return lazyTable(g_table, [](EngKeyOps& ops) {
        fillEngKeyBase(ops);
        ops.free = rsaKeyFree;
        ops.algorithm = rsaKeyAlgorithm;
        ops.sign = rsaKeySign;
        ops.invalidate = rsaKeyInvalidate;
        ops.slot6 = reinterpret_cast<void*>(static_cast<RsaDecryptFn>(rsaKeyDecrypt));
    });
}

// Gives the RSA duplicates of the public object's modulus and exponent (no private exponent).
int setPublic(RSA* rsa, const RsaKeyObj& pub) {
    BIGNUM* n = BN_dup(pub.ops->modulus(&pub));
    BIGNUM* e = BN_dup(pub.ops->public_exponent(&pub));
    if (n == nullptr || e == nullptr || RSA_set0_key(rsa, n, e, nullptr) != 1) {
        BN_free(n);
        BN_free(e);
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

}  // namespace

int tokenRsaKeyAttach(RSA* rsa, SessObj session, CK_OBJECT_HANDLE privateKey,
                      CK_OBJECT_HANDLE publicKey) {
    const EngKeyOps* table = tokenRsaTable();
    if (rsa == nullptr || table == nullptr) {
        TVENG_ERR(rsa == nullptr ? ERR_R_PASSED_NULL_PARAMETER : ERR_R_MALLOC_FAILURE);
        return 0;
    }
    RsaKeyObj pub = rsaKeyObjectNew(session, publicKey);
    if (pub.inst == nullptr) {
        return 0;
    }
    // The algorithm is read before the public object is freed. n and e survive that because they
    // are copies.
    const int publicSet = setPublic(rsa, pub);
    const int algorithm = pub.ops->algorithm(&pub);
    pub.ops->free(&pub);
    auto* inst = publicSet == 1 ? new (std::nothrow) TokenRsaKey{} : nullptr;
    if (inst == nullptr) {
        if (publicSet == 1) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
        }
        return 0;
    }
    inst->algorithm = algorithm;
    inst->priv = rsaKeyObjectNull();
    inst->dealer = rsaDealerNull();
    EngKeyObj key{table, inst};
    // If attaching fails, the instance holds no token parts yet, so deleting it is enough.
    if (engKeyAttachRsa(rsa, key) != 1) {
        delete inst;
        return 0;
    }
    // Recorded only after a successful attach, so rsaKeyFree detaches only an RSA this key is
    // really on.
    inst->rsa = rsa;
    if (privateKey == 0) {
        return 1;
    }
    inst->publicOnly = 0;
    inst->priv = rsaKeyObjectNew(session, privateKey);
    if (inst->priv.inst != nullptr) {
        inst->dealer = rsaDealerNew(session);
    }
    if (inst->priv.inst == nullptr || inst->dealer.inst == nullptr) {
        // rsaKeyFree detaches the key from the RSA, so a failed private read leaves no key
        // attached.
        rsaKeyFree(&key);
        return 0;
    }
    return 1;
}

}  // namespace tveng
