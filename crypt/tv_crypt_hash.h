// tv_crypt family: GOST R 34.11-94 / 34.11-2012 hash objects and HMAC.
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
