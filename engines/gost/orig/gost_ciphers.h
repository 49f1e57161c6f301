// The GOST engine's cipher objects (four GOST 28147-89 modes, five Kuznyechik modes) and its two
// MAC digests; each made on first request and cached.
#pragma once

#include <openssl/evp.h>

const EVP_CIPHER* cipher_gost89_cfb();
const EVP_CIPHER* cipher_gost89_cbc();
const EVP_CIPHER* cipher_gost89_cnt();
const EVP_CIPHER* cipher_gost89_cnt_12();
void cipher_gost89_free();

const EVP_CIPHER* cipher_kuznyechik_ecb();
const EVP_CIPHER* cipher_kuznyechik_cbc();
const EVP_CIPHER* cipher_kuznyechik_cfb();
const EVP_CIPHER* cipher_kuznyechik_ofb();
const EVP_CIPHER* cipher_kuznyechik_ctr();
void cipher_kuznyechik_free();

EVP_MD* imit_gost_cpa();
EVP_MD* imit_gost_cp_12();
void imit_free();
