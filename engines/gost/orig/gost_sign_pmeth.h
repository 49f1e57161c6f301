// Key operations of the GOST R 34.10 key types (parameter and key generation, signing,
// verification, key agreement and key transport) and their per-operation data.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

struct gost_pmeth_data {
    int sign_param_nid;
    EVP_MD* md;
    unsigned char* shared_ukm;  // owned; 8 bytes when set
    int peer_key_used;
};

void gost_sign_register_pmeth(EVP_PKEY_METHOD* pmeth);
// The digest NID a key type signs and agrees keys with (809, 982, 983), NID_undef for others.
int gost_default_digest_nid(int keyType);
