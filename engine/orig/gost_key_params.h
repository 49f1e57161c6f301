// GOST R 34.10 key parameters: the parameter sets each algorithm accepts, reading and writing the
// GOST_KEY_PARAMS of an AlgorithmIdentifier, and making the software key a decoded pkey holds.
// Used by the GOST ASN.1 methods (keys in X.509, PKCS#8, CMS) and the GOST pkey methods.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "gost-common/gost_paramsets.h"

namespace tveng {

// Whether the NID is a GOST key algorithm (811, 979 or 980).
inline bool isGostKeyAlgorithm(int nid) {
    return gost_key_size(nid) != 0;
}
// The digest that signs with a key type: GOST R 34.11-94 for 2001 (and 94) keys, Streebog of
// the key's size for 2012 keys; NID_undef for any other type.
int gostDefaultDigest(int keyType);
// Public key size (x || y): twice the scalar size of the curve; 0 for a curve not in the table.
size_t gostCurvePublicSize(int paramNid);
// Whether a key of the algorithm may be made on a parameter set: 811 takes 840-844; 979 takes
// 1148, 1184-1186 and the 811 sets; 980 takes 998, 999, 1149. (Keys read take the 811 keys on
// 1184-1186 too: gost_key_params_allowed.)
bool gostParamsetAllowed(int algorithmNid, int paramNid);

// The EC_KEY inside a GOST pkey, or NULL.
EC_KEY* gostEcOf(const EVP_PKEY* pkey);
// Curve NID of the pkey's group, or NID_undef.
int gostCurveOf(const EVP_PKEY* pkey);
// Gives pkey a new software key of the algorithm on the parameter set; 1 or 0.
int gostAssignNewKey(EVP_PKEY* pkey, int algorithmNid, int paramNid);

// Reads the key parameters of an AlgorithmIdentifier (X.509 or PKCS#8; gost-common's
// gost_key_params_decode) and gives pkey a new software key for (algorithm, curve). 1, or 0 with
// a GOST error.
int gostDecodeAlgorParams(EVP_PKEY* pkey, const X509_ALGOR* algorithm);
// The DER of the key's parameters in the profile's form as a SEQUENCE string, or NULL with a GOST
// error.
ASN1_STRING* gostEncodeAlgorParams(const EVP_PKEY* pkey);

}  // namespace tveng
