// GOST key transport: wraps and unwraps content keys under a key-encryption key derived through
// a GOST key object's VKO (RFC 4357) or KEG (RFC 9189, KExp15/KImp15). Used by the GOST pkey
// methods for software and token keys alike. Each returns 1, or 0 with an engine error.
#pragma once

#include <cstddef>

#include "util/engine_key.h"

int tv_eng_encrypt_key_4357(tveng::EngKeyObj* key, int paramNid, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                            const unsigned char* cek, size_t cekLength, unsigned char* mac,
                            size_t macLength, unsigned char* encrypted, size_t encryptedLength);
// out must hold exactly 32 bytes; mac is 4 bytes and encrypted 32 (their lengths are not read).
int tv_eng_decrypt_key_4357(tveng::EngKeyObj* key, int paramNid, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                            const unsigned char* mac, size_t macLength,
                            const unsigned char* encrypted, size_t encryptedLength,
                            unsigned char* out, size_t outLength);
// cipher: 32 Magma, 48 Kuznyechik. NULL out: *outLength gets the size (40 or 48), nothing derived.
int tv_eng_encrypt_key_kexp15(tveng::EngKeyObj* key, int cipher, const unsigned char* peer,
                              size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                              const unsigned char* cek, size_t cekLength, unsigned char* out,
                              size_t* outLength);
int tv_eng_decrypt_key_kimp15(tveng::EngKeyObj* key, int cipher, const unsigned char* peer,
                              size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                              const unsigned char* in, size_t inLength, unsigned char* out,
                              size_t outCapacity);
