// The masked form of a GOST private key in PKCS#8: the little-endian key followed by masks, each
// as long as the key, whose product modulo the group order is the scalar. Shared by both engines'
// private-key decoders.
#pragma once

#include <openssl/ec.h>

#include <cstddef>

#include "tv/openssl_handles.h"

// The scalar k * m1 * ... mod q of `length` bytes in blocks of `size` (one block is the key
// itself), in secure memory; null when the length is not a whole number of blocks, there is no
// group, or OpenSSL fails.
openssl::SecretBignumPtr gost_unmask_private_key(const EC_GROUP* group, const unsigned char* data,
                                                 size_t length, size_t size);
