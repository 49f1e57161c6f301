// The token's mechanisms: one mechanism's sizes and flags, and the summary the device shows.
#include <utility>

#include "libp11-int.h"
#include "tv/pkcs11_answers.h"

namespace {

struct MechanismBit {
    CK_MECHANISM_TYPE mechanism;
    int set;  // 0 cipher, 1 hash, 2 sign, 3 key exchange
    uint32_t bit;
};

// Looked up by exact mechanism type, so a mechanism the token lists but this table lacks adds
// nothing to the summary.
const MechanismBit kBits[] = {
    {CKM_GOST28147, 0, 0x20},
    {CKM_GOSTR3411, 1, 0x1},
    {CKM_TV_GOSTR3411_12_256, 1, 0x2},
    {CKM_TV_GOSTR3411_12_512, 1, 0x4},
    {CKM_MD5, 1, 0x8},
    {CKM_SHA_1, 1, 0x10},
    {CKM_SHA256, 1, 0x20},
    {CKM_SHA384, 1, 0x30},
    {CKM_SHA512, 1, 0x40},
    {CKM_GOSTR3410, 2, 0x1},
    {CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12, 2, 0x2},
    {CKM_TV_GOSTR3410_512, 2, 0x4},
    {CKM_RSA_PKCS, 2, 0x8},
    {CKM_GOSTR3410_DERIVE, 3, 0x1},
    {CKM_TV_GOSTR3410_12_DERIVE, 3, 0x2},
    {CKM_TV_GOSTR3410_12_DERIVE_512, 3, 0x4},
};

// Listed RSA modulus sizes in bits, each with the summary bit it sets; these are only consulted
// for CKM_RSA_PKCS with CKF_SIGN.
const std::pair<CK_ULONG, uint32_t> kRsaSizes[] = {
    {512, 0x100},   {768, 0x200},   {1024, 0x400},  {1280, 0x800},
    {1536, 0x1000}, {1792, 0x2000}, {2048, 0x4000}, {4096, 0x8000},
};

// The listed sizes that the range holds in its steps of 256 bits from the least. Each listed size
// is tested against the range, so that a range as wide as the module likes costs no more.
uint32_t rsaSizeBits(const CK_MECHANISM_INFO& info) {
    uint32_t bits = 0;
    // Example: a range of 1024 to 4096 gives 1024 through 2048 and 4096, each a multiple of 256
    // above 1024, so 0xFC00. A range starting at 600 gives nothing, since 768 - 600 = 168.
    for (const auto& [size, bit] : kRsaSizes) {
        if (size >= info.ulMinKeySize && size <= info.ulMaxKeySize &&
            (size - info.ulMinKeySize) % 256 == 0) {
            bits |= bit;
        }
    }
    return bits;
}

}  // namespace

// Copies one mechanism's key size range and flags into info. Returns 0 on success, or on failure
// the failing CK_RV itself as an int rather than -1.
int PKCS11_get_mechanism_info(PKCS11_SLOT* slot, CK_MECHANISM_TYPE mechanism,
                              PKCS11_mechanism_info_st* info) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    CK_MECHANISM_INFO raw;
    const CK_RV rv = CRYPTOKI_call(priv->parent, C_GetMechanismInfo(priv->id, mechanism, &raw));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return static_cast<int>(rv);
    }
    info->ulMinKeySize = raw.ulMinKeySize;
    info->ulMaxKeySize = raw.ulMaxKeySize;
    info->flags = raw.flags;
    return 0;
}

int PKCS11_get_mechanisms(PKCS11_SLOT* slot, PKCS11_mechanisms_st* out) {
    PKCS11_slot_private* priv = PRIVSLOT(slot);
    PKCS11_CTX* ctx = priv->parent;
    CK_ULONG count = 0;
    // The first call passes a null list and only asks how many mechanisms there are.
    CK_RV rv = CRYPTOKI_call(ctx, C_GetMechanismList(priv->id, nullptr, &count));
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    using tv::p11::Kind;
    const CK_FUNCTION_LIST* method = PRIVCTX(ctx)->method;
    // A count above the allowed most is refused before anything is allocated.
    if (const CK_RV most = tv::p11::checkAnnounced(Kind::Mechanisms, count)) {
        P11err_answer(method, most,
                      tv::p11::pastMost("C_GetMechanismList", Kind::Mechanisms, count));
        return -1;
    }
    size_t bytes = 0;
    // A zero count still allocates one entry, so the allocation is never zero bytes. If
    // entriesSize fails on the byte count, list stays null and this is reported as out of memory.
    auto* list = tv::p11::entriesSize(count == 0 ? 1 : count, sizeof(CK_MECHANISM_TYPE), &bytes)
                     ? static_cast<CK_MECHANISM_TYPE*>(pkcs11_malloc(bytes))
                     : nullptr;
    if (list == nullptr) {
        P11err(0, P11_R_NO_MEMORY);
        return -1;
    }
    // room keeps the allocated entry count, because the second call overwrites count with how many
    // entries it wrote.
    const CK_ULONG room = count;
    rv = CRYPTOKI_call(ctx, C_GetMechanismList(priv->id, list, &count));
    // A list that grew since the count was written only as far as it fit.
    if (const CK_RV answered = rv == CKR_OK ? tv::p11::checkAnswered(count, room) : CKR_OK) {
        OPENSSL_free(list);
        P11err_answer(method, answered, tv::p11::pastRoom("C_GetMechanismList", count, room));
        return -1;
    }
    uint32_t* supported[] = {&out->cipherSupported, &out->hashSupported, &out->signSupported,
                             &out->keyExchangeSupported};
    uint32_t* hardware[] = {&out->cipherHardware, &out->hashHardware, &out->signHardware,
                            &out->keyExchangeHardware};
    // Bits are only ORed into out and never cleared, so out ends up with its earlier contents plus
    // what is found here. A failed C_GetMechanismInfo stops the loop and fails the call, keeping
    // any bits already set.
    for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) {
        CK_MECHANISM_INFO info;
        rv = CRYPTOKI_call(ctx, C_GetMechanismInfo(priv->id, list[i], &info));
        if (rv != CKR_OK) {
            break;
        }
        for (const MechanismBit& entry : kBits) {
            if (entry.mechanism != list[i]) {
                continue;
            }
            uint32_t bits = entry.bit;
            // Size bits are added only for RSA PKCS#1 that can sign. They go into the sign word
            // together with the mechanism's own bit.
            if (list[i] == CKM_RSA_PKCS && (info.flags & CKF_SIGN) != 0) {
                bits |= rsaSizeBits(info);
            }
            *supported[entry.set] |= bits;
            // The hardware words get the same bits only when the token marks the mechanism CKF_HW.
            if ((info.flags & CKF_HW) != 0) {
                *hardware[entry.set] |= bits;
            }
        }
    }
    OPENSSL_free(list);
    if (rv != CKR_OK) {
        P11err_rv(0, rv);
        return -1;
    }
    return 0;
}
