// tv_crypt family: Key wrap (RFC 4357) and key export (KExp15/KImp15).
// Included through tv_crypt.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tv_crypt_ctx tv_crypt_ctx;

#ifdef __cplusplus
}
#endif
