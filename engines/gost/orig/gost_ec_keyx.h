// GOST R 34.10 key agreement (VKO of RFC 4357 / RFC 7836) and CryptoPro key transport in
// software. Used by the key operation methods; the token path has its own code (vko.cpp).
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>

// The 32-byte KEK of the own key and the peer's point under an 8-byte UKM, hashed with the
// digest that digestNid selects (809: GOST R 34.11-94; 982, 983: GOST R 34.11-2012 256).
// Returns 32, or 0 on failure.
int vko_compute_key(unsigned char* out, size_t outLen, const EC_POINT* peer, EC_KEY* own,
                    const unsigned char* ukm, int digestNid);
int pkey_gost_ec_derive(EVP_PKEY_CTX* ctx, unsigned char* key, size_t* keyLen);
int pkey_gost_eccp_encrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                           const unsigned char* key, size_t keyLen);
int pkey_gost_eccp_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                           const unsigned char* in, size_t inLen);
struct GOST_KEY_TRANSPORT;
// The DER key transport, or NULL with the parsing error raised. The UKM, key and MAC come from the
// sender and are copied at fixed sizes: a transport whose UKM is not 8, key not 32 or MAC not 4
// bytes long is refused here.
GOST_KEY_TRANSPORT* gost_transport_parse(const unsigned char* in, size_t inLen);
