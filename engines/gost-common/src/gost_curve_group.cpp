// Builds an OpenSSL group from a row of the GOST curve table.
#include <openssl/bn.h>

#include <memory>

#include "gost-common/gost_curves.h"
#include "tv/openssl_handles.h"

namespace {

// Parses one hex string of the table into a new BIGNUM. BN_hex2bn returns 0 when it reads no
// digits, and an empty handle comes back, so the caller's single check covers every field.
openssl::BignumPtr hexNumber(const char* text) {
    BIGNUM* bn = nullptr;
    if (BN_hex2bn(&bn, text) == 0) {
        return openssl::BignumPtr(nullptr);
    }
    return openssl::BignumPtr(bn);
}
}  // namespace

EC_GROUP* gost_curve_new_group(int nid, bool withCofactor) {
    // Only nids present in the curve table yield a group; any other nid, such as prime256v1, gives
    // nullptr.
    const GostCurveParams* params = gost_curve_by_nid(nid);
    if (params == nullptr) {
        return nullptr;
    }
    openssl::BnCtxPtr ctx(BN_CTX_new());
    openssl::BignumPtr p = hexNumber(params->p), a = hexNumber(params->a), b = hexNumber(params->b);
    openssl::BignumPtr q = hexNumber(params->q), x = hexNumber(params->x), y = hexNumber(params->y);
    openssl::BignumPtr h = hexNumber(params->cofactor);
    // Every handle frees itself, so returning here or further down leaks nothing.
    if (!ctx || !p || !a || !b || !q || !x || !y || !h) {
        return nullptr;
    }
    openssl::EcGroupPtr group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group) {
        return nullptr;
    }
    openssl::EcPointPtr generator(EC_POINT_new(group.get()));
    // With withCofactor false the table's cofactor is not passed, and OpenSSL is left to settle
    // it.
    if (!generator ||
        !EC_POINT_set_affine_coordinates(group.get(), generator.get(), x.get(), y.get(),
                                         ctx.get()) ||
        !EC_GROUP_set_generator(group.get(), generator.get(), q.get(),
                                withCofactor ? h.get() : nullptr)) {
        return nullptr;
    }
    // Naming the group after nid makes EC_GROUP_get_curve_name report the GOST set.
    EC_GROUP_set_curve_name(group.get(), nid);
    // Ownership passes to the caller, who frees the group with EC_GROUP_free.
    return group.release();
}
