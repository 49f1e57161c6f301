// tv_crypt family: GOST R 34.10-2001/2012 keys, signatures and VKO.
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
