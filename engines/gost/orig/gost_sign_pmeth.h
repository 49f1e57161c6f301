// Key operations of the GOST R 34.10 key types (parameter and key generation, signing,
// verification, key agreement and key transport).
#pragma once

#include <openssl/evp.h>

void gost_sign_register_pmeth(EVP_PKEY_METHOD* pmeth);
