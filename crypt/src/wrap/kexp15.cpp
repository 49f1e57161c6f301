// KExp15/KImp15: the key and its OMAC over IV || key, encrypted together in CTR mode.
#include <cstring>
#include <memory>

#include "../context.h"
#include "wrap_internal.h"

namespace tv_crypt {

namespace {

// Magma gets an 8-byte block and every other cipher a 16-byte one. The IV is half a block and the
// record is 32 + block bytes: 4 and 40 for Magma, 8 and 48 for Kuznyechik.
size_t blockSize(int cipher) {
    return cipher == TV_CRYPT_CIPHER_MAGMA ? 8 : 16;
}

// The shared argument checks of export and import; 0 when they pass.
int checkArguments(tv_crypt_ctx* ctx, int cipher, const uint8_t* macKey, size_t macKeyLength,
                   const uint8_t* encKey, size_t encKeyLength, const uint8_t* iv, size_t ivLength) {
    if (ctx == nullptr || macKey == nullptr || encKey == nullptr || iv == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (cipher != TV_CRYPT_CIPHER_MAGMA && cipher != TV_CRYPT_CIPHER_KUZNYECHIK) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    // Both keys must be exactly 32 bytes and the IV exactly half a block, so a Magma call with an
    // 8-byte IV fails here with INVALID_LENGTH.
    if (macKeyLength != 32 || encKeyLength != 32 || ivLength != blockSize(cipher) / 2) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    return TV_CRYPT_OK;
}

// Runs the MAC with macKey over the IV and then the 32 key bytes, and stops at the first failing
// step, returning its code. n is the tag length asked of mac_final, which is always the full block
// here.
int omac(tv_crypt_cipher* c, const uint8_t* macKey, const uint8_t* iv, size_t ivLength,
         const uint8_t* key, uint8_t* tag, size_t n) {
    tv_crypt_mac_params mp{};
    mp.kind = TV_CRYPT_MAC_NO_KEY_CHANGE;
    int rc = tv_crypt_mac_init(c, macKey, 32, &mp);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_update(c, iv, ivLength);
    }
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_update(c, key, 32);
    }
    // mac_final takes the length in and writes the produced length back, so a local copy is passed
    // and n stays as the caller gave it.
    size_t length = n;
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_final(c, tag, &length);
    }
    return rc;
}

// Runs CTR over length bytes in place. CTR only XORs a keystream, so the same routine encrypts on
// export and decrypts on import.
int ctr(tv_crypt_cipher* c, const uint8_t* encKey, const uint8_t* iv, size_t ivLength,
        uint8_t* buffer, size_t length) {
    tv_crypt_mode_params mp{};
    mp.mode = TV_CRYPT_MODE_CTR;
    mp.key_change = TV_CRYPT_KEY_CHANGE_NONE;
    mp.iv = iv;
    mp.iv_length = ivLength;
    int rc = tv_crypt_cipher_encrypt_init(c, encKey, 32, &mp);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_cipher_encrypt_inplace(c, buffer, length);
    }
    // The reset runs on both the success and the failure path, so the object is reset before
    // whatever init comes next.
    tv_crypt_cipher_reset(c);
    return rc;
}

}  // namespace

}  // namespace tv_crypt

using namespace tv_crypt;

extern "C" int tv_crypt_kexp15(tv_crypt_ctx* ctx, int cipher, const uint8_t* mac_key,
                               size_t mac_key_length, const uint8_t* enc_key, size_t enc_key_length,
                               const uint8_t* key, size_t key_length, const uint8_t* iv,
                               size_t iv_length, uint8_t* out, size_t* out_length) {
    // These two pointers are not covered by checkArguments. out is left out of the check because a
    // null out is the size query.
    if (key == nullptr || out_length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    int rc = checkArguments(ctx, cipher, mac_key, mac_key_length, enc_key, enc_key_length, iv,
                            iv_length);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // The key length is checked after the cipher, so an unsupported cipher reports
    // UNSUPPORTED_ALGORITHM even when the key length is also wrong.
    if (key_length != 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    const size_t n = blockSize(cipher);
    const size_t size = 32 + n;
    // A null out is a size query: the needed size (48 for Kuznyechik) is written and OK returned,
    // and no key material is touched.
    if (out == nullptr) {
        *out_length = size;
        return TV_CRYPT_OK;
    }
    // A buffer that is too short also gets the needed size written back, so the caller can retry
    // with that much space.
    if (*out_length < size) {
        *out_length = size;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    tv_crypt_cipher* raw = nullptr;
    rc = tv_crypt_cipher_new(ctx, cipher, &raw);
    // From here CipherPtr owns the handle, and it resets and frees it on every return.
    CipherPtr c(raw);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // 48 bytes hold the largest record: key in bytes 0 to 31, then the n-byte tag from byte 32.
    uint8_t buffer[48];
    std::memcpy(buffer, key, 32);
    // The tag is computed over the plaintext key, and then key and tag are encrypted together, so
    // the tag is stored encrypted.
    rc = omac(c.get(), mac_key, iv, iv_length, key, buffer + 32, n);
    if (rc == TV_CRYPT_OK) {
        rc = ctr(c.get(), enc_key, iv, iv_length, buffer, size);
    }
    if (rc == TV_CRYPT_OK) {
        std::memcpy(out, buffer, size);
        *out_length = size;
    }
    // The buffer held the plaintext key, so it is wiped on the success and failure paths alike.
    wipe(buffer, sizeof buffer);
    return rc;
}

extern "C" int tv_crypt_kimp15(tv_crypt_ctx* ctx, int cipher, const uint8_t* mac_key,
                               size_t mac_key_length, const uint8_t* enc_key, size_t enc_key_length,
                               const uint8_t* in, size_t in_length, const uint8_t* iv,
                               size_t iv_length, uint8_t* out, size_t out_capacity) {
    if (in == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    int rc = checkArguments(ctx, cipher, mac_key, mac_key_length, enc_key, enc_key_length, iv,
                            iv_length);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    const size_t n = blockSize(cipher);
    // The input must be exactly one record, 40 or 48 bytes; this also bounds the copy into the
    // 48-byte buffer below.
    if (in_length != 32 + n || out_capacity < 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    tv_crypt_cipher* raw = nullptr;
    rc = tv_crypt_cipher_new(ctx, cipher, &raw);
    CipherPtr c(raw);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    uint8_t buffer[48];
    uint8_t tag[16];
    std::memcpy(buffer, in, in_length);
    // Decrypts first, then recomputes the tag over the recovered 32 key bytes and compares it with
    // the decrypted tag at byte 32.
    rc = ctr(c.get(), enc_key, iv, iv_length, buffer, in_length);
    if (rc == TV_CRYPT_OK) {
        rc = omac(c.get(), mac_key, iv, iv_length, buffer, tag, n);
    }
    // A wrong key, a wrong IV or altered input all give INVALID_KEY here, and out is left
    // untouched.
    if (rc == TV_CRYPT_OK && !sameBytes(tag, buffer + 32, n)) {
        rc = TV_CRYPT_ERR_INVALID_KEY;
    }
    if (rc == TV_CRYPT_OK) {
        // Only the 32 key bytes go out; the tag never leaves this function.
        std::memcpy(out, buffer, 32);
    }
    wipe(buffer, sizeof buffer);
    wipe(tag, sizeof tag);
    return rc;
}
