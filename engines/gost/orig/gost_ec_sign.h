// GOST R 34.10-2001/2012 key generation, signing and verification of a ready digest for OpenSSL
// EC keys, computed by tv_crypt. Used by the key operation methods and the token fallback.
#pragma once

#include <openssl/ec.h>
#include <openssl/ecdsa.h>

#include <cstddef>

// A fresh private scalar below q and its public point on the key's group: 1 or 0.
int gost_ec_keygen(EC_KEY* ec);
// Signature (r, s) of a 32- or 64-byte digest, or NULL (other digest sizes are refused).
ECDSA_SIG* gost_ec_sign(const unsigned char* digest, size_t digestLen, EC_KEY* ec);
// 1 when (r, s) is a valid signature of the digest under the key's public point, else 0.
int gost_ec_verify(const unsigned char* digest, size_t digestLen, const ECDSA_SIG* sig, EC_KEY* ec);
// Signature bytes: s then r, each big-endian in half of sigLen. 1 or 0.
int gost_pack_sign(const ECDSA_SIG* sig, unsigned char* out, size_t sigLen);
// The reverse of gost_pack_sign, or NULL.
ECDSA_SIG* gost_unpack_sign(const unsigned char* in, size_t sigLen);
