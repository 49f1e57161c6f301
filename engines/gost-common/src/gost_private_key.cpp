// Unmasking of GOST private keys.
#include "gost-common/gost_private_key.h"

#include <openssl/bn.h>

namespace {

// The number is allocated on the secure heap for key material. A null handle reports a failed
// allocation or conversion.
openssl::SecretBignumPtr littleEndianNumber(const unsigned char* data, size_t length) {
    openssl::SecretBignumPtr number(BN_secure_new());
    if (!number || BN_lebin2bn(data, static_cast<int>(length), number.get()) == nullptr) {
        return nullptr;
    }
    return number;
}

}  // namespace

openssl::SecretBignumPtr gost_unmask_private_key(const EC_GROUP* group, const unsigned char* data,
                                                 size_t length, size_t size) {
    // data holds the key followed by zero or more masks, each size bytes long. For example, length
    // 40 with size 32 is refused.
    if (group == nullptr || size == 0 || length == 0 || length % size != 0) {
        return nullptr;
    }
    openssl::SecretBignumPtr key = littleEndianNumber(data, size);
    // A single block is the key itself and is returned without reduction modulo the order.
    if (!key || length == size) {
        return key;
    }
    openssl::BnCtxPtr bnCtx(BN_CTX_secure_new());
    if (!bnCtx) {
        return nullptr;
    }
    // Each mask multiplies the key modulo the group order. For 96 bytes with size 32, the result
    // is key = k * m1 * m2 mod q.
    for (size_t at = size; at < length; at += size) {
        const openssl::SecretBignumPtr mask = littleEndianNumber(data + at, size);
        if (!mask || BN_mod_mul(key.get(), key.get(), mask.get(), EC_GROUP_get0_order(group),
                                bnCtx.get()) != 1) {
            return nullptr;
        }
    }
    return key;
}
