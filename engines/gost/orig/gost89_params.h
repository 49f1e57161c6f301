// The engine's GOST 28147-89 parameter sets: OpenSSL NID, tv_crypt S-box identifier and key
// meshing. Used by the ciphers, the MACs and key transport; tv_crypt does the computing.
#pragma once

#include <openssl/asn1.h>

struct gost_cipher_info {
    int nid;
    int sbox;  // tv_crypt GOST 28147-89 algorithm identifier
    int key_meshing;
};

// The parameter-set row of an object, or of the engine's default (CRYPT_PARAMS, else
// CryptoPro-A) when obj is NULL; NULL (with an error) when unknown.
const gost_cipher_info* get_encryption_params(const ASN1_OBJECT* obj);
const gost_cipher_info* gost_cipher_info_by_nid(int nid);
