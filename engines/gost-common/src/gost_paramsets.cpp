// Fixed tables of the GOST R 34.10 key algorithms and parameter sets.
#include "gost-common/gost_paramsets.h"

#include <openssl/obj_mac.h>

#include "tv_crypt.h"

// Bytes in a private key and in each public coordinate: 32 for the 256-bit algorithms, 64 for
// 512-bit, 0 for anything that is not a GOST key algorithm.
size_t gost_key_size(int algorithmNid) {
    switch (algorithmNid) {
        case NID_id_GostR3410_2001:
        case NID_id_GostR3410_2012_256:
            return 32;
        case NID_id_GostR3410_2012_512:
            return 64;
        default:
            return 0;
    }
}

// A range test over the NIDs. CryptoPro A, B, C, XchA and XchB are numbered consecutively, so
// these five pass, while the 2001 test set falls outside.
bool gost_paramset_is_cryptopro(int curveNid) {
    return curveNid >= NID_id_GostR3410_2001_CryptoPro_A_ParamSet &&
           curveNid <= NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet;
}

bool gost_paramset_is_tc26_256(int curveNid) {
    return curveNid == NID_id_tc26_gost_3410_2012_256_paramSetA ||
           curveNid == NID_id_tc26_gost_3410_2012_256_paramSetB ||
           curveNid == NID_id_tc26_gost_3410_2012_256_paramSetC ||
           curveNid == NID_id_tc26_gost_3410_2012_256_paramSetD;
}

// The tc26 512-bit test set is not listed. It therefore belongs to no family and is not accepted
// for 512-bit keys.
bool gost_paramset_is_tc26_512(int curveNid) {
    return curveNid == NID_id_tc26_gost_3410_2012_512_paramSetA ||
           curveNid == NID_id_tc26_gost_3410_2012_512_paramSetB ||
           curveNid == NID_id_tc26_gost_3410_2012_512_paramSetC;
}

// Several nids share one tv_crypt curve. The exchange sets and tc26 256 B, C and D reuse the
// CryptoPro curves: XchA and B as A, C as B, and XchB and D as C. 0 means tv_crypt has no curve
// for the nid.
int gost_crypt_curve(int curveNid) {
    switch (curveNid) {
        case NID_id_GostR3410_2001_TestParamSet:
            return TV_CRYPT_CURVE_GOST2001_TEST;
        case NID_id_GostR3410_2001_CryptoPro_A_ParamSet:
        case NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetB:
            return TV_CRYPT_CURVE_CRYPTOPRO_A;
        case NID_id_GostR3410_2001_CryptoPro_B_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetC:
            return TV_CRYPT_CURVE_CRYPTOPRO_B;
        case NID_id_GostR3410_2001_CryptoPro_C_ParamSet:
        case NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet:
        case NID_id_tc26_gost_3410_2012_256_paramSetD:
            return TV_CRYPT_CURVE_CRYPTOPRO_C;
        case NID_id_tc26_gost_3410_2012_256_paramSetA:
            return TV_CRYPT_CURVE_TC26_256_A;
        case NID_id_tc26_gost_3410_2012_512_paramSetA:
            return TV_CRYPT_CURVE_TC26_512_A;
        case NID_id_tc26_gost_3410_2012_512_paramSetB:
            return TV_CRYPT_CURVE_TC26_512_B;
        case NID_id_tc26_gost_3410_2012_512_paramSetC:
            return TV_CRYPT_CURVE_TC26_512_C;
        default:
            return 0;
    }
}
