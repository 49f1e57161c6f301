// The GOST R 34.10 curve parameter sets as hexadecimal texts, keyed by OpenSSL NID, and the
// OpenSSL group built from one. Shared by both engines and the token access library.
#pragma once

#include <openssl/ec.h>

#include <cstddef>

struct GostCurveParams {
    int nid;
    const char* a;
    const char* b;
    const char* p;
    const char* q;
    const char* x;
    const char* y;
    const char* cofactor;
};

// The row for a parameter-set NID, or NULL.
const GostCurveParams* gost_curve_by_nid(int nid);
// All rows, in search order.
const GostCurveParams* gost_curves(size_t* count);
// A new group y^2 = x^3 + ax + b over GF(p) with generator (x, y) of order q, named by the NID;
// the cofactor is set only when asked. NULL when the NID is unknown or OpenSSL fails.
EC_GROUP* gost_curve_new_group(int nid, bool withCofactor);
