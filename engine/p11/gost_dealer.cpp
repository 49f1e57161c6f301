// GOST dealer: mechanisms and parameters of the token's GOST operations.
#include "p11/gost_dealer.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <tv_pkcs11_vendor.h>

#include <cstring>
#include <vector>

#include "p11/dealer_support.h"
#include "p11/session_lock.h"
#include "tv/pkcs11_answers.h"
#include "tv/secure_bytes.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The dealer slot table, filled once on first use through lazyTable.
LazyTable<GostDealerOps> g_table;

const GostDealerOps* gostDealerTable();

bool usable(const GostDealerObj* dealer) {
    if (dealer == nullptr || dealer->inst == nullptr) {
        TVENG_ERR(session_not_set);
        return false;
    }
    return true;
}

// Here the key is checked before the session, the reverse of the ECDSA dealer, so a missing key
// reports could_not_find_private_key first.
bool usable(const GostDealerObj* dealer, const GostKeyObj* key) {
    if (key == nullptr || key->inst == nullptr) {
        TVENG_ERR(could_not_find_private_key);
        return false;
    }
    return usable(dealer);
}

void gostDealerFree(GostDealerObj* dealer) {
    if (dealer != nullptr) {
        dealerReleaseSession(&dealer->inst);
    }
}

// The clone takes its own reference on the same session. A dealer without a session yields the
// null dealer, with session_not_set reported.
GostDealerObj gostDealerClone(const GostDealerObj* dealer) {
    if (!usable(dealer)) {
        return gostDealerNull();
    }
    return gostDealerNew(sessionFromHandle(dealer->inst));
}

int gostGenerateRandom(GostDealerObj* dealer, unsigned char* out, size_t length) {
    if (!usable(dealer)) {
        return 0;
    }
    SessObj session = sessionFromHandle(dealer->inst);
    // A zero-length request still reaches the token once, with the caller's `out`.
    if (length == 0) {
        return underSessionLock(session,
                                [&] { return session.ops->generate_random(&session, out, 0); });
    }
    // Asked for into zeroed room of at least a block, so that bytes the module left untouched or
    // zeroed show (tv/pkcs11_answers.h); a short request takes the first bytes of a block.
    tv::SecureBytes scratch(length < tv::p11::kRandomBlock ? tv::p11::kRandomBlock : 0);
    // For a short request, say 5 bytes when kRandomBlock is larger, the token fills a whole zeroed
    // block of scratch and the first 5 bytes are copied. For a request of at least a block, the
    // caller's buffer is used directly.
    unsigned char* room = scratch.empty() ? out : scratch.data();
    const CK_ULONG roomLength = static_cast<CK_ULONG>(scratch.empty() ? length : scratch.size());
    std::memset(room, 0, roomLength);
    int done = underSessionLock(
        session, [&] { return session.ops->generate_random(&session, room, roomLength); });
    if (done == 1) {
        done = acceptedAnswer(tv::p11::checkRandom(room, roomLength), session.inst->functions,
                              [] { return tv::p11::zerosForRandom("C_GenerateRandom"); });
    }
    // The copy happens only after checkRandom accepted the block, so `out` is left unchanged when
    // the answer is refused.
    if (done == 1 && room != out) {
        std::memcpy(out, room, length);
    }
    return done;
}

int gostSign(GostDealerObj* dealer, const GostKeyObj* key, const unsigned char* in, size_t inLength,
             unsigned char* out, size_t* outLength) {
    if (!usable(dealer, key)) {
        return 0;
    }
    CK_MECHANISM mechanism{0, nullptr, 0};
    size_t size = 0;  // s and r, each as long as the key
    // The key's algorithm picks the mechanism and the full signature length. The 2001 and 2012-256
    // keys use CKM_GOSTR3410 with 64 bytes. The 2012-512 keys use the vendor mechanism with 128
    // bytes. Any other algorithm is wrong_key.
    switch (key->ops->algorithm(key)) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
            mechanism.mechanism = CKM_GOSTR3410;
            size = 64;
            break;
        case NID_id_GostR3410_2012_512:
            mechanism.mechanism = CKM_TV_GOSTR3410_512;
            size = 128;
            break;
        default:
            TVENG_ERR(wrong_key);
            return 0;
    }
    // signatureOperation refuses an answer of another length, or one with a zero half.
    return signatureOperation(sessionFromHandle(dealer->inst), &mechanism, key->inst->handle, in,
                              inLength, out, outLength, size);
}

// C_DeriveKey under the session lock; the derived key becomes a secret key object. A derived
// object that cannot be handed out is destroyed on the token before returning.
SecretObj derive(GostDealerObj* dealer, const GostKeyObj* key, CK_MECHANISM* mechanism,
                 CK_KEY_TYPE derivedType) {
    // A session (non-token) secret key of the requested type. Every other attribute is left to the
    // token.
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_KEY_TYPE, &derivedType, sizeof derivedType},
        {CKA_TOKEN, &no, sizeof no},
    };
    SessObj session = sessionFromHandle(dealer->inst);
    // The lock is taken by hand rather than through underSessionLock, because the cleanup below
    // needs the result of the unlock as well.
    if (session.ops->lock(&session) != 1) {
        return secretObjectNull();
    }
    CK_OBJECT_HANDLE derived = 0;
    SecretObj secret = secretObjectNull();
    if (session.ops->derive_key(&session, mechanism, key->inst->handle, templ, 3, &derived) == 1) {
        // A success that returns handle 0 names no object, so it is treated as a bad answer.
        if (derived == 0) {
            TVENG_ERR(wrong_data_from_token);
        } else {
            secret = secretObjectNew(session, derived);
        }
    }
    const int unlocked = session.ops->unlock(&session);
    // After a successful derive, the token key is destroyed if it could not be wrapped or if
    // unlocking failed. In the second case the wrapped object is freed first. The destroy call
    // runs after the unlock.
    if (derived != 0 && (secret.inst == nullptr || unlocked != 1)) {
        if (secret.inst != nullptr) {
            secret.ops->free(&secret);
        }
        session.ops->destroy_object(&session, derived);
    }
    return secret;
}

SecretObj gostDeriveKeg(GostDealerObj* dealer, const GostKeyObj* key, const unsigned char* peer,
                        size_t peerLength, const unsigned char* ukm, size_t ukmLength) {
    if (!usable(dealer, key)) {
        return secretObjectNull();
    }
    const int algorithm = key->ops->algorithm(key);
    // KEG is offered only for 2012 keys. A 2001 key is refused with wrong_key.
    if (algorithm != NID_id_GostR3410_2012_256 && algorithm != NID_id_GostR3410_2012_512) {
        TVENG_ERR(wrong_key);
        return secretObjectNull();
    }
    // The field order is kdf, shared data length, shared data (the UKM), public data length and
    // public data (the peer's key).
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, static_cast<CK_ULONG>(ukmLength),
                                  const_cast<CK_BYTE_PTR>(ukm), static_cast<CK_ULONG>(peerLength),
                                  const_cast<CK_BYTE_PTR>(peer)};
    CK_MECHANISM mechanism{CKM_TV_KEG, &params, sizeof params};
    return derive(dealer, key, &mechanism, CKK_TV_KEG_SECRET);
}

SecretObj gostDeriveVko(GostDealerObj* dealer, const GostKeyObj* key, const unsigned char* peer,
                        size_t peerLength, const unsigned char* ukm, size_t ukmLength) {
    if (!usable(dealer, key)) {
        return secretObjectNull();
    }
    const int algorithm = key->ops->algorithm(key);
    // A 2001 key uses the standard CKM_GOSTR3410_DERIVE parameters, with the peer key and UKM
    // passed directly.
    if (algorithm == NID_id_GostR3410_2001) {
        CK_GOSTR3410_DERIVE_PARAMS params{
            CKD_NULL, const_cast<CK_BYTE_PTR>(peer), static_cast<CK_ULONG>(peerLength),
            const_cast<CK_BYTE_PTR>(ukm), static_cast<CK_ULONG>(ukmLength)};
        CK_MECHANISM mechanism{CKM_GOSTR3410_DERIVE, &params, sizeof params};
        return derive(dealer, key, &mechanism, CKK_GOST28147);
    }
    if (algorithm != NID_id_GostR3410_2012_256 && algorithm != NID_id_GostR3410_2012_512) {
        TVENG_ERR(wrong_key);
        return secretObjectNull();
    }
    // kdf | peer length | peer | UKM length | UKM, with 32-bit fields as the module reads them.
    std::vector<CK_BYTE> block(TV_GOST12_DERIVE_PARAM_LEN(peerLength, ukmLength));
    // The vector is sized by TV_GOST12_DERIVE_PARAM_LEN for these two lengths, so the builder
    // writes exactly into it.
    tv_gost12_derive_param_build(block.data(), CKD_NULL, peer, peerLength, ukm, ukmLength);
    CK_MECHANISM mechanism{CKM_TV_GOSTR3410_12_DERIVE, block.data(),
                           static_cast<CK_ULONG>(block.size())};
    return derive(dealer, key, &mechanism, CKK_GOST28147);
}

int gostDigest(GostDealerObj* dealer, int digestNid, const unsigned char* in, size_t length,
               unsigned char* out, size_t* outLength) {
    // `outLength` is checked before the dealer, so a null length pointer is reported first.
    if (outLength == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!usable(dealer)) {
        return 0;
    }
    CK_MECHANISM mechanism{0, nullptr, 0};
    // Only two NIDs are matched. Every other NID, unknown ones included, falls to the 2012-256
    // mechanism.
    mechanism.mechanism = digestNid == NID_id_GostR3411_94         ? CKM_GOSTR3411
                          : digestNid == NID_id_GostR3411_2012_512 ? CKM_TV_GOSTR3411_12_512
                                                                   : CKM_TV_GOSTR3411_12_256;
    // 64 bytes for 2012-512 and 32 otherwise, which also holds for 34.11-94.
    const CK_ULONG size = digestNid == NID_id_GostR3411_2012_512 ? 64 : 32;
    SessObj session = sessionFromHandle(dealer->inst);
    return underSessionLock(session, [&] {
        if (session.ops->digest_init(&session, &mechanism) != 1) {
            return 0;
        }
        const CK_ULONG room = static_cast<CK_ULONG>(*outLength);
        CK_ULONG produced = room;
        // This is one call with no length query. The answer must be exactly `size` bytes within
        // `room`, or the digest fails.
        if (session.ops->digest(&session, const_cast<CK_BYTE_PTR>(in),
                                static_cast<CK_ULONG>(length), out, &produced) != 1 ||
            acceptedAnswer(tv::p11::checkAnsweredSize(produced, room, size)) != 1) {
            return 0;
        }
        *outLength = static_cast<size_t>(produced);
        return 1;
    });
}

// Binds each dealer slot to its function in this file.
const GostDealerOps* gostDealerTable() {
    return lazyTable(g_table, [](GostDealerOps& ops) {
        ops.free = gostDealerFree;
        ops.clone = gostDealerClone;
        ops.generate_random = gostGenerateRandom;
        ops.sign = gostSign;
        ops.derive_keg = gostDeriveKeg;
        ops.derive_vko = gostDeriveVko;
        ops.digest = gostDigest;
    });
}

}  // namespace

// A dealer with the table but no session. Random, digest, clone and the derives fail on it, sign
// fails on its key or its session, and free does nothing.
GostDealerObj gostDealerNull() {
    return GostDealerObj{gostDealerTable(), nullptr};
}

// If the table cannot be built, the dealer has no ops. If the session is not set, it keeps the
// table with a null `inst`.
GostDealerObj gostDealerNew(SessObj session) {
    const GostDealerOps* ops = gostDealerTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return GostDealerObj{nullptr, nullptr};
    }
    return GostDealerObj{ops, dealerTakeSession(session)};
}

}  // namespace tveng
