// GOST R 34.10 key parameters in a key's AlgorithmIdentifier (RFC 4491, RFC 9215): the one rule
// that reads them and writes them, used by both engines (X.509, PKCS#8, CMS) and by the software
// token's tool for its test certificates. The writer writes the profile's form for each set; the
// reader also takes the other forms GnuTLS takes.
#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>

// Whether a key of the algorithm (NID 811 GOST R 34.10-2001, 979 and 980 GOST R 34.10-2012 256
// and 512 bits) may lie on the parameter set: 2001 keys on the CryptoPro sets and on the TC26
// 256-bit sets B to D, which repeat their curves; 2012 256-bit keys on those and TC26-256-A; 2012
// 512-bit keys on the TC26 512-bit sets. Not the test sets.
bool gost_key_params_allowed(int algorithmNid, int curveNid);

// The digest parameter set the profile writes: GOST R 34.11-94 (CryptoPro) for 2001 keys,
// Streebog-256 for 2012 256-bit keys on the CryptoPro sets, none (NID_undef) for 2012 keys on the
// TC26 sets and for combinations gost_key_params_allowed refuses.
int gost_key_params_digest(int algorithmNid, int curveNid);

// The parameters of (algorithm, set) in the profile's form: a new string of type SEQUENCE holding
// their DER, or NULL for a combination gost_key_params_allowed refuses (or without memory).
ASN1_STRING* gost_key_params_encode(int algorithmNid, int curveNid);

enum class GostKeyParamsRead {
    ok,
    notSequence,  // the parameter is absent or no SEQUENCE
    undecodable,  // a SEQUENCE that is not GOST key parameters
    refused,      // a set gost_key_params_allowed refuses, or a 2001 key without a digest set
};

// Reads an AlgorithmIdentifier's key parameters, giving the algorithm's NID and the set's on
// success. Any digest parameter set is taken, or none, except that a 2001 key needs one (RFC
// 4491); an encryption parameter set is taken and not used.
GostKeyParamsRead gost_key_params_decode(const X509_ALGOR* algorithm, int* algorithmNid,
                                         int* curveNid);
