// Key-transport wraps over a GOST key object's derive slots and tv_crypt's key wraps.
#include "crypto/key_transport.h"

#include <openssl/err.h>

#include <cstring>

#include "crypto/id_maps.h"
#include "soft/soft_ec_key.h"
#include "tv/secure_bytes.h"
#include "util/crypt_context.h"
#include "util/errors.h"

namespace {

// The identifier compared by the size helpers below; every other value is sized as Kuznyechik
// (48).
constexpr int kMagma = 32;

// A derived key-encryption key (then, for the KEG, its MAC key); wiped on every path.
struct Kek {
    // 64 bytes so one buffer serves both paths: the VKO wraps fill and use only the first 32, the
    // KEG fills all 64.
    tv::SecureBytes bytes = tv::SecureBytes(64);
};

// Calls one of the key's derive slots; the slot is read only once the table is known to be there.
int derive(tveng::EngKeyObj* key, void* tveng::EngKeyOps::*slot, const unsigned char* peer,
           size_t peerLength, const unsigned char* ukm, size_t ukmLength, unsigned char* out,
           size_t outLength) {
    if (key == nullptr || key->ops == nullptr || key->ops->*slot == nullptr) {
        return 0;
    }
    const tveng::GostDeriveParams params{peer, peerLength, ukm, ukmLength};
    // The slot is stored untyped and cast to DeriveFn here, so whatever fills slot6 or slot7 must
    // have exactly that signature; its return value is passed back unchanged.
    return reinterpret_cast<tveng::DeriveFn>(key->ops->*slot)(key, &params, out, outLength);
}

// Output sizes reported by the NULL-out query of tv_eng_encrypt_key_kexp15; the real call lets
// tv_crypt_kexp15 write the length it produced.
size_t kexp15Size(int cipher) {
    return cipher == kMagma ? 40 : 48;
}

// The IV is taken from the UKM at offset 24, so 4 bytes (Magma) read bytes 24..27 and 8 bytes read
// 24..31, both inside the 32-byte UKM that deriveKeg requires.
size_t ivLength(int cipher) {
    return cipher == kMagma ? 4 : 8;
}

// The KEG's 64 bytes (key-encryption key, then MAC key) for KExp15 and KImp15, after the checks
// before a KEG: a peer key of at most 128 bytes and a 32-byte UKM.
int deriveKeg(tveng::EngKeyObj* key, const unsigned char* peer, size_t peerLength,
              const unsigned char* ukm, size_t ukmLength, Kek& k) {
    // Both checks report their own engine error, so callers return 0 without adding another.
    if (peerLength > 128) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    if (ukmLength != 32) {
        TVENG_ERR(tveng::wrong_ukm_len);
        return 0;
    }
    // slot6 fills all 64 bytes; the callers pass bytes 0..31 to tv_crypt as the key-encryption key
    // and bytes 32..63 as the MAC key.
    return derive(key, &tveng::EngKeyOps::slot6, peer, peerLength, ukm, ukmLength, k.bytes.data(),
                  64);
}

}  // namespace

int tv_eng_encrypt_key_4357(tveng::EngKeyObj* key, int paramNid, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                            const unsigned char* cek, size_t cekLength, unsigned char* mac,
                            size_t macLength, unsigned char* encrypted, size_t encryptedLength) {
    if (encrypted == nullptr || mac == nullptr || key == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    tv_crypt_wrapped_key record{};
    // The outputs are copied from the record: never more than it holds.
    if (macLength > sizeof record.mac || encryptedLength > sizeof record.encrypted_key) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    Kek kek;
    // slot7 is the VKO derive and fills only the first 32 bytes of the Kek; the other 32 stay
    // unused on this path.
    if (derive(key, &tveng::EngKeyOps::slot7, peer, peerLength, ukm, ukmLength, kek.bytes.data(),
               32) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // An unknown paramNid is not rejected here: the mapping turns it into the TC26-Z set.
    const int rc =
        tv_crypt_key_wrap_cryptopro(tv_eng_get0_crypt(), tv_eng_cipher_param_nid_to_crypt(paramNid),
                                    kek.bytes.data(), 32, cek, cekLength, ukm, ukmLength, &record);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // macLength and encryptedLength may be shorter than the record fields; then only their leading
    // bytes are copied.
    std::memcpy(mac, record.mac, macLength);
    std::memcpy(encrypted, record.encrypted_key, encryptedLength);
    // The record is wiped after the copies because it holds the wrapped key and the UKM.
    OPENSSL_cleanse(&record, sizeof record);
    return 1;
}

int tv_eng_decrypt_key_4357(tveng::EngKeyObj* key, int paramNid, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                            const unsigned char* mac, size_t, const unsigned char* encrypted,
                            size_t, unsigned char* out, size_t outLength) {
    // The length is checked before any pointer, so a wrong outLength reports buffer_too_small even
    // when other arguments are NULL.
    if (outLength != 32) {
        TVENG_ERR(tveng::buffer_too_small);
        return 0;
    }
    tv_crypt_wrapped_key record{};
    if (key == nullptr || mac == nullptr || encrypted == nullptr || out == nullptr ||
        ukm == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The UKM is copied into the fixed record field, so a longer UKM is refused here before
    // anything is derived.
    if (ukmLength > sizeof record.ukm) {
        TVENG_ERR(tveng::wrong_ukm_len);
        return 0;
    }
    Kek kek;
    if (derive(key, &tveng::EngKeyOps::slot7, peer, peerLength, ukm, ukmLength, kek.bytes.data(),
               32) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    std::memcpy(record.ukm, ukm, ukmLength);
    record.ukm_length = static_cast<uint32_t>(ukmLength);
    // The full record fields are read from mac and encrypted whatever lengths were passed, so both
    // buffers must hold at least that many bytes.
    std::memcpy(record.encrypted_key, encrypted, sizeof record.encrypted_key);
    std::memcpy(record.mac, mac, sizeof record.mac);
    const int rc = tv_crypt_key_unwrap_cryptopro(tv_eng_get0_crypt(),
                                                 tv_eng_cipher_param_nid_to_crypt(paramNid),
                                                 kek.bytes.data(), 32, &record, out, outLength);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}

int tv_eng_encrypt_key_kexp15(tveng::EngKeyObj* key, int cipher, const unsigned char* peer,
                              size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                              const unsigned char* cek, size_t cekLength, unsigned char* out,
                              size_t* outLength) {
    if (outLength == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The size query comes before the key and UKM checks, so it answers even with a NULL key.
    if (out == nullptr) {
        *outLength = kexp15Size(cipher);
        return 1;
    }
    if (key == nullptr || ukm == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Kek k;
    // deriveKeg has already raised the engine error, so nothing is added here.
    if (deriveKeg(key, peer, peerLength, ukm, ukmLength, k) != 1) {
        return 0;
    }
    // The KEG output is split into the two 32-byte halves, and the IV comes from the UKM tail;
    // tv_crypt_kexp15 updates *outLength.
    const int rc =
        tv_crypt_kexp15(tv_eng_get0_crypt(), cipher, k.bytes.data(), 32, k.bytes.data() + 32, 32,
                        cek, cekLength, ukm + 24, ivLength(cipher), out, outLength);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}

int tv_eng_decrypt_key_kimp15(tveng::EngKeyObj* key, int cipher, const unsigned char* peer,
                              size_t peerLength, const unsigned char* ukm, size_t ukmLength,
                              const unsigned char* in, size_t inLength, unsigned char* out,
                              size_t outCapacity) {
    if (key == nullptr || ukm == nullptr || in == nullptr || out == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    Kek k;
    if (deriveKeg(key, peer, peerLength, ukm, ukmLength, k) != 1) {
        return 0;
    }
    // outCapacity is passed to tv_crypt_kimp15, which reports a buffer that is too small through
    // rc.
    const int rc =
        tv_crypt_kimp15(tv_eng_get0_crypt(), cipher, k.bytes.data(), 32, k.bytes.data() + 32, 32,
                        in, inLength, ukm + 24, ivLength(cipher), out, outCapacity);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}
