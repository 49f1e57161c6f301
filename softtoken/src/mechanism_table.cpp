/*
 * Holds a fixed table of the mechanisms the token offers, each with a minimum and maximum key size
 * and its operation flags. All three queries scan that table linearly: list returns the types in
 * table order, info fills a CK_MECHANISM_INFO and adds CKF_HW, and supports tests operation bits.
 * Adding a mechanism means adding one table row. Its flags then decide at once both what is
 * reported and what supports allows.
 */
#include "mechanism_table.h"

#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace mechanism_table {

namespace {

// minKey and maxKey are copied unchanged into ulMinKeySize and ulMaxKeySize. Digest rows carry 0
// for both because they take no key.
struct Entry {
    CK_MECHANISM_TYPE type;
    CK_ULONG minKey;
    CK_ULONG maxKey;
    CK_FLAGS flags;
};

// These are shorthands for the pairs that most rows share, so a sign/verify row and a cipher row
// each need a single constant.
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;

// Each type appears once. If a type were listed twice, list would report it twice, while info and
// supports would only ever see its first row, because lookup stops at the first match.
const Entry kTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 4096, CKF_GENERATE_KEY_PAIR},
    {CKM_RSA_PKCS, 1024, 4096, kSignVerify | kCipher | CKF_WRAP | CKF_UNWRAP},
    {CKM_RSA_X_509, 1024, 4096, kSignVerify | kCipher},
    {CKM_RSA_PKCS_OAEP, 1024, 4096, kCipher | CKF_WRAP | CKF_UNWRAP},
    {CKM_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_SHA1_RSA_PKCS, 1024, 4096, kSignVerify},
    {CKM_SHA224_RSA_PKCS, 1024, 4096, kSignVerify},
    {CKM_SHA256_RSA_PKCS, 1024, 4096, kSignVerify},
    {CKM_SHA384_RSA_PKCS, 1024, 4096, kSignVerify},
    {CKM_SHA512_RSA_PKCS, 1024, 4096, kSignVerify},
    {CKM_SHA1_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_SHA224_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_SHA256_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_SHA384_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_SHA512_RSA_PKCS_PSS, 1024, 4096, kSignVerify},
    {CKM_EC_KEY_PAIR_GEN, 256, 521,
     CKF_GENERATE_KEY_PAIR | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA_SHA1, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA_SHA224, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA_SHA256, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA_SHA384, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDSA_SHA512, 256, 521, kSignVerify | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_ECDH1_DERIVE, 256, 521, CKF_DERIVE | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_SHA224, 0, 0, CKF_DIGEST},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_GOSTR3410_KEY_PAIR_GEN, 512, 512, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, 512, 512, kSignVerify},
    {CKM_GOSTR3410_WITH_GOSTR3411, 512, 512, kSignVerify},
    {CKM_GOSTR3410_DERIVE, 512, 1024, CKF_DERIVE},
    {CKM_GOSTR3411, 0, 0, CKF_DIGEST},
    {CKM_GOST28147_KEY_GEN, 256, 256, CKF_GENERATE},
    {CKM_GOST28147_ECB, 256, 256, kCipher},
    {CKM_GOST28147, 256, 256, kCipher},
    {CKM_GOST28147_KEY_WRAP, 256, 256, CKF_WRAP | CKF_UNWRAP},
    {CKM_TV_GOSTR3410_512_KEY_PAIR_GEN, 1024, 1024, CKF_GENERATE_KEY_PAIR},
    {CKM_TV_GOSTR3410_512, 1024, 1024, kSignVerify},
    {CKM_TV_GOSTR3410_12_DERIVE, 512, 1024, CKF_DERIVE},
    {CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12, 512, 1024, kSignVerify},
    {CKM_TV_GOSTR3411_12_256, 0, 0, CKF_DIGEST},
    {CKM_TV_GOSTR3411_12_512, 0, 0, CKF_DIGEST},
    {CKM_TV_GOSTR3410_12_DERIVE_512, 512, 1024, CKF_DERIVE},
    {CKM_TV_KEG, 512, 1024, CKF_DERIVE},
};

// Returns the first row whose type matches, or nullptr for a type the table lacks. The table is
// small, so a linear scan serves every query.
const Entry* lookup(CK_MECHANISM_TYPE type) {
    for (const Entry& e : kTable) {
        if (e.type == type) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<CK_MECHANISM_TYPE> list() {
    std::vector<CK_MECHANISM_TYPE> out;
    for (const Entry& e : kTable) {
        out.push_back(e.type);
    }
    return out;
}

bool info(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO& out) {
    const Entry* e = lookup(type);
    if (e == nullptr) {
        return false;
    }
    out.ulMinKeySize = e->minKey;
    out.ulMaxKeySize = e->maxKey;
    // CKF_HW is added here rather than stored in each row, so every mechanism reports it whatever
    // its row holds.
    out.flags = e->flags | CKF_HW;
    return true;
}

bool supports(CK_MECHANISM_TYPE type, CK_FLAGS operation) {
    const Entry* e = lookup(type);
    // Any shared bit makes the result true. For example, supports(CKM_RSA_PKCS_PSS, CKF_SIGN |
    // CKF_DERIVE) is true because CKF_SIGN is set. An operation of 0 and an unknown type both give
    // false.
    return e != nullptr && (e->flags & operation) != 0;
}

}  // namespace mechanism_table
}  // namespace softtoken
