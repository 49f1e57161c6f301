// RFC 4357 key wrap: ECB encryption of the key under the KEK and a 4-byte imitovstavka with the
// UKM as IV; the CryptoPro variant diversifies the KEK first. Every step's result is checked.
#include <cstring>
#include <memory>

#include "../context.h"
#include "wrap_internal.h"

namespace tv_crypt {

namespace {

// Valid S-box ids form the closed range GOST89_Z to GOST89_TEST, and every public call below
// refuses any id outside it.
bool isSbox(int id) {
    return id >= TV_CRYPT_CIPHER_GOST89_Z && id <= TV_CRYPT_CIPHER_GOST89_TEST;
}

// The handle is stored even when creation fails, so the CipherPtr owns whatever
// tv_crypt_cipher_new left in c.
int makeCipher(tv_crypt_ctx* ctx, int id, CipherPtr* out) {
    tv_crypt_cipher* c = nullptr;
    const int rc = tv_crypt_cipher_new(ctx, id, &c);
    out->reset(c);
    return rc;
}

// Imitovstavka (no key change) of the 32-byte key under the KEK with the first 8 UKM bytes as IV.
int keyMac(tv_crypt_cipher* c, const uint8_t* kek, const uint8_t* key, const uint8_t* ukm,
           uint8_t mac[4]) {
    // The record has room for a 4-byte MAC, so the final asks for 4 bytes. Only the first 8 UKM
    // bytes are read, even when the UKM is up to 16 bytes long.
    tv_crypt_mac_params mp{};
    mp.kind = TV_CRYPT_MAC_NO_KEY_CHANGE;
    mp.iv = ukm;
    mp.iv_length = 8;
    int rc = tv_crypt_mac_init(c, kek, 32, &mp);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_update(c, key, 32);
    }
    size_t length = 4;
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_final(c, mac, &length);
    }
    return rc;
}

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// RFC 4357 section 6.5: eight CFB encryptions of the KEK under itself.
int diversify(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek, const uint8_t* ukm,
              uint8_t out[32]) {
    // Diversification uses its own cipher object, separate from the one the wrap itself uses.
    CipherPtr c;
    int rc = makeCipher(ctx, sbox, &c);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // out starts as the KEK. Each of the eight steps encrypts it in place under its own current
    // value, so each step's result keys the next.
    std::memcpy(out, kek, 32);
    uint8_t key[32];
    for (int step = 0; step < 8 && rc == TV_CRYPT_OK; ++step) {
        uint32_t s1 = 0;
        uint32_t s2 = 0;
        // Bit j of UKM byte number step routes KEK word j into s1 when set and into s2 when clear,
        // with sums wrapping modulo 2^32. For example, ukm[step] = 0x05 sends words 0 and 2 to s1
        // and the other six to s2.
        for (int j = 0; j < 8; ++j) {
            const uint32_t word = load32le(out + 4 * j);
            if ((ukm[step] >> j) & 1) {
                s1 += word;
            } else {
                s2 += word;
            }
        }
        // The IV is s1 then s2, each written little-endian, 8 bytes in all.
        uint8_t iv[8];
        for (int i = 0; i < 4; ++i) {
            iv[i] = uint8_t(s1 >> (8 * i));
            iv[4 + i] = uint8_t(s2 >> (8 * i));
        }
        tv_crypt_mode_params mp{};
        mp.mode = TV_CRYPT_MODE_CFB;
        mp.key_change = TV_CRYPT_KEY_CHANGE_NONE;
        mp.iv = iv;
        mp.iv_length = 8;
        // out is both the key and the data encrypted in place, so the key is copied aside to keep
        // the key input apart from the buffer being overwritten.
        std::memcpy(key, out, 32);
        rc = tv_crypt_cipher_encrypt_init(c.get(), key, 32, &mp);
        if (rc == TV_CRYPT_OK) {
            rc = tv_crypt_cipher_encrypt_inplace(c.get(), out, 32);
        }
        // Resetting after each step lets the next step run a fresh init on the same object; the
        // loop also stops at the first failure.
        tv_crypt_cipher_reset(c.get());
        wipe(iv, sizeof iv);
    }
    wipe(key, sizeof key);
    // On failure the partly diversified result is wiped, so the caller never gets a half-finished
    // key.
    if (rc != TV_CRYPT_OK) {
        wipe(out, 32);
    }
    return rc;
}

}  // namespace

}  // namespace tv_crypt

using namespace tv_crypt;

extern "C" int tv_crypt_key_wrap(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek, size_t kek_length,
                                 const uint8_t* key, size_t key_length, const uint8_t* ukm,
                                 size_t ukm_length, tv_crypt_wrapped_key* out) {
    if (ctx == nullptr || kek == nullptr || key == nullptr || ukm == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!isSbox(sbox)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    // The UKM may be 8 to 16 bytes. The MAC uses only its first 8, but the record stores all of
    // it.
    if (kek_length != 32 || key_length != 32 || ukm_length < 8 || ukm_length > 16) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    CipherPtr c;
    int rc = makeCipher(ctx, sbox, &c);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    // The record is built locally and copied to out only on success, so out is unchanged on every
    // failure.
    tv_crypt_wrapped_key record{};
    tv_crypt_mode_params mp{};
    mp.mode = TV_CRYPT_MODE_ECB;
    mp.key_change = TV_CRYPT_KEY_CHANGE_NONE;
    rc = tv_crypt_cipher_encrypt_init(c.get(), kek, 32, &mp);
    if (rc == TV_CRYPT_OK) {
        // ECB encrypts the 32-byte key block by block under the KEK, with no IV.
        rc = tv_crypt_cipher_encrypt(c.get(), key, record.encrypted_key, 32);
    }
    // The ECB state is cleared before the same object is initialised again for the MAC.
    tv_crypt_cipher_reset(c.get());
    if (rc == TV_CRYPT_OK) {
        rc = keyMac(c.get(), kek, key, ukm, record.mac);
    }
    // The partly filled record may hold ciphertext or a MAC, so it is wiped before the error
    // returns.
    if (rc != TV_CRYPT_OK) {
        wipe(&record, sizeof record);
        return rc;
    }
    // The record keeps the UKM so that unwrap can recompute the MAC from the record and the KEK
    // alone.
    std::memcpy(record.ukm, ukm, ukm_length);
    record.ukm_length = uint32_t(ukm_length);
    *out = record;
    return TV_CRYPT_OK;
}

extern "C" int tv_crypt_key_unwrap(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek,
                                   size_t kek_length, const tv_crypt_wrapped_key* wrapped,
                                   uint8_t* out, size_t out_capacity) {
    if (ctx == nullptr || kek == nullptr || wrapped == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!isSbox(sbox)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    // The stored ukm_length is bounded to 8 to 16 here, and out must take the full 32-byte key.
    if (kek_length != 32 || wrapped->ukm_length < 8 || wrapped->ukm_length > 16 ||
        out_capacity < 32) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    CipherPtr c;
    int rc = makeCipher(ctx, sbox, &c);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    uint8_t key[32];
    uint8_t mac[4];
    tv_crypt_mode_params mp{};
    mp.mode = TV_CRYPT_MODE_ECB;
    mp.key_change = TV_CRYPT_KEY_CHANGE_NONE;
    rc = tv_crypt_cipher_decrypt_init(c.get(), kek, 32, &mp);
    if (rc == TV_CRYPT_OK) {
        // Recovers the key with ECB under the KEK, then recomputes the 4-byte MAC with the
        // record's own UKM and compares it with the stored one.
        rc = tv_crypt_cipher_decrypt(c.get(), wrapped->encrypted_key, key, 32);
    }
    tv_crypt_cipher_reset(c.get());
    if (rc == TV_CRYPT_OK) {
        rc = keyMac(c.get(), kek, key, wrapped->ukm, mac);
    }
    if (rc == TV_CRYPT_OK && !sameBytes(mac, wrapped->mac, 4)) {
        rc = TV_CRYPT_ERR_INVALID_KEY;
    }
    // Once the checks have passed, any failure zeroes the first 32 bytes of out, so a key that
    // failed the MAC check never reaches the caller. The early returns above leave out untouched.
    if (rc == TV_CRYPT_OK) {
        std::memcpy(out, key, 32);
    } else {
        std::memset(out, 0, 32);
    }
    wipe(key, sizeof key);
    wipe(mac, sizeof mac);
    return rc;
}

extern "C" int tv_crypt_key_wrap_cryptopro(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek,
                                           size_t kek_length, const uint8_t* key, size_t key_length,
                                           const uint8_t* ukm, size_t ukm_length,
                                           tv_crypt_wrapped_key* out) {
    // KEK and UKM pointers are checked first, then lengths, then ctx. So a null ctx together with
    // a wrong length reports INVALID_LENGTH. key and out are left to tv_crypt_key_wrap.
    if (kek == nullptr || ukm == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // The UKM must be exactly 8 bytes here, because diversify reads one UKM byte per step for
    // eight steps. The plain wrap accepts up to 16.
    if (kek_length != 32 || ukm_length != 8) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    if (ctx == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!isSbox(sbox)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    uint8_t diversified[32];
    int rc = diversify(ctx, sbox, kek, ukm, diversified);
    if (rc == TV_CRYPT_OK) {
        // The diversified KEK replaces the caller's, and the plain wrap then checks the key, its
        // length and out.
        rc = tv_crypt_key_wrap(ctx, sbox, diversified, 32, key, key_length, ukm, ukm_length, out);
    }
    // The diversified KEK is wiped on both paths.
    wipe(diversified, sizeof diversified);
    return rc;
}

extern "C" int tv_crypt_key_unwrap_cryptopro(tv_crypt_ctx* ctx, int sbox, const uint8_t* kek,
                                             size_t kek_length, const tv_crypt_wrapped_key* wrapped,
                                             uint8_t* out, size_t out_capacity) {
    if (kek == nullptr || wrapped == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // A record whose UKM is not exactly 8 bytes is refused before diversify reads eight UKM bytes
    // from it.
    if (kek_length != 32 || wrapped->ukm_length != 8) {
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!isSbox(sbox)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    uint8_t diversified[32];
    int rc = diversify(ctx, sbox, kek, wrapped->ukm, diversified);
    if (rc == TV_CRYPT_OK) {
        // Unwraps under the diversified KEK; a MAC mismatch there zeroes out as in the plain
        // unwrap.
        rc = tv_crypt_key_unwrap(ctx, sbox, diversified, 32, wrapped, out, out_capacity);
    }
    wipe(diversified, sizeof diversified);
    return rc;
}
