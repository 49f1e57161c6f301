// Shared helpers of GOST R 34.10 keys in OpenSSL form: parameter sets, algorithm parameters,
// public point computation and the per-type sizes.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "gost-common/gost_paramsets.h"

// Builds the set's group (with cofactor) and gives it to the EC_KEY: 1 or 0.
int fill_gost_ec_params(EC_KEY* ec, int curveNid);
// Public point = private scalar times the generator: 1 or 0.
int gost_ec_compute_public(EC_KEY* ec);
// DER key parameters of a key in the profile's form (gost-common/gost_key_params.h), as an
// ASN1_STRING of type SEQUENCE, or NULL.
ASN1_STRING* encode_gost_algor_params(const EVP_PKEY* pkey);
// Sets the key's type from the algorithm and its parameter set from the parameters, read by
// gost-common's one rule: 1 or 0.
int decode_gost_algor_params(EVP_PKEY* pkey, const X509_ALGOR* algorithm);
// Reverses a byte buffer in place.
void gost_reverse(unsigned char* bytes, size_t length);
// Little-endian bytes to a number (NULL on failure).
BIGNUM* gost_le_to_bn(const unsigned char* bytes, size_t length, BIGNUM* out);
// A number as exactly length little-endian bytes: 1, or 0 when it does not fit.
int gost_bn_to_le(const BIGNUM* bn, unsigned char* out, size_t length);
