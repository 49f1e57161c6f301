// The engine's three hash digests (GOST R 34.11-94, GOST R 34.11-2012 256 and 512), each run in
// software or on the token by the engine-wide hashing mode.
#pragma once

#include <openssl/evp.h>

EVP_MD* gost_digest_gost94();
EVP_MD* gost_digest_gost12_256();
EVP_MD* gost_digest_gost12_512();
void gost_digests_free();
