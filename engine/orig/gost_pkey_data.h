// Per-EVP_PKEY_CTX data of the GOST R 34.10 pkey methods: the parameter set and digest chosen
// for the context, and the UKM, peer-key and cipher choices that steer key transport and
// derivation. Made by the pkey method's init, read by the GOST key operations.
#pragma once

#include <openssl/evp.h>

namespace tveng {

struct GostPkeyData {
    int paramNid = 0;              // curve NID; 0 = none
    const EVP_MD* md = nullptr;    // set by EVP_PKEY_CTRL_MD
    unsigned char* ukm = nullptr;  // owned (OPENSSL_malloc), or NULL
    int ukmLength = 0;
    int peerKeyUsed = 0;  // set by EVP_PKEY_CTRL_PEER_KEY with 3
    int cipherNid = 813;  // key transport: 813 GOST 28147-89, 1013 Kuznyechik, 1188 Magma
};

inline GostPkeyData* gostPkeyData(EVP_PKEY_CTX* ctx) {
    return static_cast<GostPkeyData*>(EVP_PKEY_CTX_get_data(ctx));
}

}  // namespace tveng
