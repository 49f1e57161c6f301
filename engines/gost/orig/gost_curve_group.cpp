// Builds an OpenSSL group from a row of the GOST curve table.
#include <openssl/bn.h>

#include <memory>

#include "gost_curves.h"

namespace {
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// BN_hex2bn returns the number of digits it parsed; 0 means the text could not be read, and the
// result is then null.
BnPtr hexNumber(const char* text) {
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text) == 0) {
        return BnPtr(nullptr, BN_free);
    }
    return BnPtr(bn, BN_free);
}
}  // namespace

// Returns a new group that the caller owns, or null for an unknown nid or any failure. The table's
// cofactor is given to OpenSSL only when withCofactor is set.
EC_GROUP* gost_curve_new_group(int nid, bool withCofactor) {
    const GostCurveParams* params = gost_curve_by_nid(nid);
    if (params == nullptr) {
        return nullptr;
    }
    BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
    BnPtr p = hexNumber(params->p), a = hexNumber(params->a), b = hexNumber(params->b);
    BnPtr q = hexNumber(params->q), x = hexNumber(params->x), y = hexNumber(params->y);
    BnPtr h = hexNumber(params->cofactor);
    if (!ctx || !p || !a || !b || !q || !x || !y || !h) {
        return nullptr;
    }
    EC_GROUP* group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
    if (group == nullptr) {
        return nullptr;
    }
    PointPtr generator(EC_POINT_new(group), EC_POINT_free);
    if (!generator ||
        !EC_POINT_set_affine_coordinates(group, generator.get(), x.get(), y.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group, generator.get(), q.get(), withCofactor ? h.get() : nullptr)) {
        EC_GROUP_free(group);
        return nullptr;
    }
    // Tagging the group with the nid lets EC_GROUP_get_curve_name return it, which curveOf in the
    // key conversions relies on.
    EC_GROUP_set_curve_name(group, nid);
    return group;
}
