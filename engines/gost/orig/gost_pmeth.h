// Key operation methods of the GOST engine's five key types.
#pragma once

#include <openssl/evp.h>

int register_pmeth_gost(int nid, EVP_PKEY_METHOD** pmeth, int flags);
