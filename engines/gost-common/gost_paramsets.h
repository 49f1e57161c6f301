// GOST R 34.10 key algorithms and parameter sets by OpenSSL NID: the size of a key's numbers, the
// family of a parameter set and the tv_crypt curve that computes on it. Shared by both engines,
// which build their own acceptance rules on these.
#pragma once

#include <cstddef>

// Bytes of the private scalar of a key algorithm: 32 for GOST R 34.10-2001 and 2012-256, 64 for
// 2012-512, 0 for any other NID.
size_t gost_key_size(int algorithmNid);

// The CryptoPro sets of GOST R 34.10-2001 (A, B, C, XchA, XchB; not the test set).
bool gost_paramset_is_cryptopro(int curveNid);
// The TC26 sets of GOST R 34.10-2012: 256-bit A to D, 512-bit A to C.
bool gost_paramset_is_tc26_256(int curveNid);
bool gost_paramset_is_tc26_512(int curveNid);

// The tv_crypt curve (TV_CRYPT_CURVE_*) of a parameter set; a set that repeats another's curve
// maps to that curve. 0 for an NID without one.
int gost_crypt_curve(int curveNid);
