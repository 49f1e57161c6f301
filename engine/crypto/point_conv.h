// Public points between OpenSSL EC_KEYs and tv_crypt's little-endian x || y form. Used by the
// software GOST keys, token keys and the GOST key methods. Each returns 1, or 0 with an engine
// error.
#pragma once

#include <openssl/ec.h>

#include <tv_crypt.h>

#include <cstddef>

// x || y of the key's public point, each little-endian padded to half the size (64 or 128 by
// curve). NULL buffer: writes the size and returns 1.
int point2lebinpad(const EC_KEY* key, unsigned char* buffer, size_t* length);
// Sets the public key from x || y little-endian; the point must be on the key's curve.
int tv_eng_set_ossl_pub_key_from_buf(EC_KEY* key, const unsigned char* buffer, size_t length);
// Sets the public key from a DER OCTET STRING holding an X9.62 point.
int tv_eng_set_ossl_pub_key_from_octets(EC_KEY* key, const unsigned char* der, size_t length);
// Sets the public key from a tv_crypt key (computed from its private scalar when needed).
int tv_eng_set_ossl_pub_key_from_crypt(EC_KEY* key, tv_crypt_ec_key* crypt);
