// tv_crypt family: Block ciphers, modes of operation and the MACs over cipher objects.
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
