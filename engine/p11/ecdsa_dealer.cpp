// ECDSA dealer.
#include "p11/ecdsa_dealer.h"

#include <openssl/ec.h>
#include <openssl/err.h>

#include "p11/dealer_support.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The dealer slot table, filled once on first use through lazyTable.
LazyTable<EcdsaDealerOps> g_table;

// The session is checked before the key, so a dealer without a session reports session_not_set
// even when the key is missing too.
bool usable(const EcdsaDealerObj* dealer, const EcdsaKeyObj* key) {
    if (dealer == nullptr || dealer->inst == nullptr) {
        TVENG_ERR(session_not_set);
        return false;
    }
    if (key == nullptr || key->inst == nullptr) {
        TVENG_ERR(could_not_find_private_key);
        return false;
    }
    return true;
}

// r and s, each as long as the curve's order; 0 (any size that fits) for a curve without group.
size_t signatureSize(int curve) {
    // Example: prime256v1 has an order of 256 bits, so (256+7)/8 gives 32 and the size is 64. For
    // secp521r1 it is 66 bytes per half, so 132.
    const openssl::EcGroupPtr group(EC_GROUP_new_by_curve_name(curve));
    return group ? 2 * static_cast<size_t>((EC_GROUP_order_bits(group.get()) + 7) / 8) : 0;
}

// Drops only the dealer's own session reference and nulls `inst`, so freeing twice or freeing the
// null dealer does nothing.
void ecdsaDealerFree(EcdsaDealerObj* dealer) {
    if (dealer != nullptr) {
        dealerReleaseSession(&dealer->inst);
    }
}

int ecdsaSign(EcdsaDealerObj* dealer, const EcdsaKeyObj* key, const unsigned char* in,
              size_t inLength, unsigned char* out, size_t* outLength) {
    if (!usable(dealer, key)) {
        return 0;
    }
    // CKM_ECDSA has no parameters and signs `in` exactly as given, so the caller passes the
    // digest.
    CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
    return signatureOperation(sessionFromHandle(dealer->inst), &mechanism, key->inst->handle, in,
                              inLength, out, outLength, signatureSize(key->ops->curve(key)));
}

// One call, so no session lock.
SecretObj ecdsaDerive(EcdsaDealerObj* dealer, const unsigned char* peer, size_t peerLength,
                      const EcdsaKeyObj* key) {
    if (!usable(dealer, key)) {
        return secretObjectNull();
    }
    // With CKD_NULL and no shared data, the token applies no KDF to the shared secret. The peer's
    // point bytes go to the token unchanged.
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, static_cast<CK_ULONG>(peerLength),
                                  const_cast<CK_BYTE_PTR>(peer)};
    CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE genericSecret = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    // A session object (CKA_TOKEN false) that is extractable and not sensitive, so that the
    // secret's value can be read back. The 6 passed to derive_key below is the number of entries
    // here.
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_KEY_TYPE, &genericSecret, sizeof genericSecret},
        {CKA_EXTRACTABLE, &yes, sizeof yes},
        {CKA_SENSITIVE, &no, sizeof no},
    };
    SessObj session = sessionFromHandle(dealer->inst);
    CK_OBJECT_HANDLE derived = 0;
    if (session.ops->derive_key(&session, &mechanism, key->inst->handle, templ, 6, &derived) != 1) {
        return secretObjectNull();
    }
    SecretObj secret = secretObjectNew(session, derived);
    if (secret.inst == nullptr) {
        // A derived key that could not be wrapped is destroyed, so that it does not stay on the
        // token with no owner.
        session.ops->destroy_object(&session, derived);
    }
    return secret;
}

const EcdsaDealerOps* ecdsaDealerTable() {
    return lazyTable(g_table, [](EcdsaDealerOps& ops) {
        ops.free = ecdsaDealerFree;
        ops.sign = ecdsaSign;
        ops.derive = ecdsaDerive;
    });
}

}  // namespace

EcdsaDealerObj ecdsaDealerNull() {
    return EcdsaDealerObj{ecdsaDealerTable(), nullptr};
}

// If the table cannot be built, the dealer has no ops at all. If the session is not set, the
// dealer keeps the table but has a null `inst`.
EcdsaDealerObj ecdsaDealerNew(SessObj session) {
    const EcdsaDealerOps* ops = ecdsaDealerTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return EcdsaDealerObj{nullptr, nullptr};
    }
    return EcdsaDealerObj{ops, dealerTakeSession(session)};
}

// The new dealer shares the other's session but takes its own reference, so each of the two frees
// its own reference.
EcdsaDealerObj ecdsaDealerOnSessionOf(const EcdsaDealerObj& other) {
    return ecdsaDealerNew(sessionFromHandle(other.inst));
}

}  // namespace tveng
