// The two GOST 28147-89 MAC key types: key data, ASN.1 method callbacks and key operations.
#pragma once

#include <openssl/evp.h>

struct gost_cipher_info;

// Digest controls of the MAC digests (key length, set key, MAC length).
#define EVP_MD_CTRL_KEY_LEN (EVP_MD_CTRL_ALG_CTRL + 3)
#define EVP_MD_CTRL_SET_KEY (EVP_MD_CTRL_ALG_CTRL + 4)
#define EVP_MD_CTRL_MAC_LEN (EVP_MD_CTRL_ALG_CTRL + 5)
// Key-context control selecting the MAC parameter set.
#define EVP_PKEY_CTRL_GOST_PARAMSET (EVP_PKEY_ALG_CTRL + 1)
#define EVP_PKEY_CTRL_MAC_LEN (EVP_PKEY_ALG_CTRL + 5)

// Key data of a MAC key (EVP_PKEY of type 815 or 976).
struct gost_mac_key {
    int mac_param_nid;
    unsigned char key[32];
    short mac_size;
};

void gost_mac_register_ameth(EVP_PKEY_ASN1_METHOD* ameth);
void gost_mac_register_pmeth(EVP_PKEY_METHOD* pmeth);
