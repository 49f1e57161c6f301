// tv_crypt family: KDF_TREE_GOSTR3411_2012_256 and TLSTREE.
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
