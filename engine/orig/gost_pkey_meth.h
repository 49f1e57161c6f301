// The engine's EVP_PKEY_METHODs for GOST R 34.10-2001 and 2012 keys (NIDs 811, 979, 980): context
// data, controls, parameter and key generation, and signing, verification, key transport and
// derivation through the key's engine key. Made by the engine's pkey-method registration.
#pragma once

#include <openssl/evp.h>

namespace tveng {

// Makes the pkey method of one GOST NID; 1, or 0 with nothing left behind.
int makeGostPkeyMethod(int nid, EVP_PKEY_METHOD** pmeth);

// The controls (gost_pkey_meth_ctrl.cpp): numeric ones shared by the three NIDs, text ones per NID.
int gostPkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2);
int gostPkeyCtrlStr2001(EVP_PKEY_CTX* ctx, const char* type, const char* value);
int gostPkeyCtrlStr256(EVP_PKEY_CTX* ctx, const char* type, const char* value);
int gostPkeyCtrlStr512(EVP_PKEY_CTX* ctx, const char* type, const char* value);

}  // namespace tveng
