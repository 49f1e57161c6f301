// The DRBG's Kuznyechik: the block family's plain key schedule and table-driven rounds.
#include "plain_kuznyechik.h"

namespace tv_crypt {

void plainKuznyechikSetKey(PlainKuznyechik* cipher, const uint8_t key[32]) {
    block::kuzSetKey(&cipher->key, key);
}

void plainKuznyechikEncrypt(const PlainKuznyechik* cipher, const uint8_t in[16], uint8_t out[16]) {
    block::kuzEncrypt(cipher->key, in, out);
}

}  // namespace tv_crypt
