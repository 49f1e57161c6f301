// Text forms of GOST keys: the private scalar, the public point and the parameter set.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>

#include <memory>

#include "orig/gost_asn1_meth.h"
#include "orig/gost_key_params.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"

namespace tveng {
namespace {

// Used both as BIO_indent's maximum and, through clampIndent, as the cap on callers' indent. Large
// indent values therefore cannot emit unbounded padding.
constexpr int kMaxIndent = 128;

int clampIndent(int indent) {
    return indent > kMaxIndent ? kMaxIndent : indent;
}

// A NULL pkey or an unnamed group prints "<undefined>" instead of failing. Only a BIO write error
// returns 0.
int printParamset(BIO* out, const EVP_PKEY* pkey, int indent) {
    const char* name = OBJ_nid2ln(gostCurveOf(pkey));
    if (BIO_indent(out, indent, kMaxIndent) != 1 ||
        BIO_printf(out, "Parameter set: %s\n", name != nullptr ? name : "<undefined>") <= 0) {
        return 0;
    }
    return 1;
}

// Each write runs only if the previous one succeeded. The result is true only when the whole
// "label value\n" line went out.
int printCoordinate(BIO* out, const char* label, const BIGNUM* value, int indent) {
    return BIO_indent(out, indent, kMaxIndent) == 1 && BIO_printf(out, "%s", label) > 0 &&
           BN_print(out, value) == 1 && BIO_printf(out, "\n") > 0;
}

// Fails with a GOST error when the key has no public point or its affine coordinates cannot be
// taken. X and Y go three columns deeper than the heading, and the parameter set goes back at the
// heading's level.
int printPublic(BIO* out, const EVP_PKEY* pkey, int indent) {
    const EC_KEY* ec = gostEcOf(pkey);
    const EC_POINT* point = ec != nullptr ? EC_KEY_get0_public_key(ec) : nullptr;
    openssl::BignumPtr x(BN_new());
    openssl::BignumPtr y(BN_new());
    if (point == nullptr || !x || !y ||
        EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), point, x.get(), y.get(), nullptr) !=
            1) {
        TVENG_GOST_ERR(gost_public_key_undefined);
        return 0;
    }
    if (BIO_indent(out, indent, kMaxIndent) != 1 || BIO_printf(out, "Public key:\n") <= 0 ||
        !printCoordinate(out, "X:", x.get(), indent + 3) ||
        !printCoordinate(out, "Y:", y.get(), indent + 3)) {
        return 0;
    }
    return printParamset(out, pkey, indent);
}

}  // namespace

// A key without a private scalar still prints, showing "<undefined>". It then goes through
// printPublic, so a private print fails when there is no public point.
int gostPrivPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    indent = clampIndent(indent);
    const EC_KEY* ec = gostEcOf(pkey);
    const BIGNUM* d = ec != nullptr ? EC_KEY_get0_private_key(ec) : nullptr;
    if (BIO_indent(out, indent, kMaxIndent) != 1 || BIO_printf(out, "Private key: ") <= 0) {
        return 0;
    }
    if (d == nullptr ? BIO_printf(out, "<undefined>") <= 0 : BN_print(out, d) != 1) {
        return 0;
    }
    if (BIO_printf(out, "\n") <= 0) {
        return 0;
    }
    return printPublic(out, pkey, indent);
}

// The public and parameter prints reuse the same helpers, clamping the indent first just as the
// private print does.
int gostPubPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return printPublic(out, pkey, clampIndent(indent));
}

int gostParamPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX*) {
    return printParamset(out, pkey, clampIndent(indent));
}

}  // namespace tveng
