/*
 * Runs GOST 28147-89 over libgcrypt: open builds a cipher handle from an algorithm, a mode, a
 * 32-byte key and an S-box named by OID, and ecb and cfb push data through it, while imit builds a
 * MAC handle the same way. The CryptoPro key wrap chains these: diversify turns a KEK and an
 * 8-byte UKM into a per-UKM key, wrap encrypts a 32-byte key under it in ECB and appends the
 * 4-byte IMIT of the plain key with the UKM as IV, and unwrap reverses this and compares the MAC.
 * Keys derived on the way are wiped once used.
 */
#include "gost28147.h"

#include <cstring>
#include <memory>

#include <gcrypt.h>
#include <openssl/crypto.h>

#include "ck_error.h"
#include "gcry_util.h"
#include "gost_math.h"
#include "oid_util.h"

namespace softtoken {
namespace gost28147 {

namespace {

using gcry::check;
using gcry::Cipher;
using gcry::Mac;

Cipher open(int algo, int mode, const Bytes& key, const std::string& sbox) {
    // The key size is checked before the library is touched.
    require(key.size() == 32, CKR_KEY_SIZE_RANGE);
    gost::initLibrary();
    gcry_cipher_hd_t h = nullptr;
    check(gcry_cipher_open(&h, algo, mode, 0));
    Cipher c(h);
    // The S-box is handed over as its OID string, the terminating NUL included in the length.
    check(gcry_cipher_ctl(c.get(), GCRYCTL_SET_SBOX, const_cast<char*>(sbox.c_str()),
                          sbox.size() + 1));
    check(gcry_cipher_setkey(c.get(), key.data(), key.size()));
    return c;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

}  // namespace

std::string sboxFromParams(const Bytes& der) {
    if (der.empty()) {
        // An empty parameter selects the CryptoPro-A S-box.
        return "1.2.643.2.2.31.1";
    }
    std::string oid;
    try {
        oid = oidFromDer(der);
    } catch (const std::invalid_argument&) {
        throw CkError(CKR_DOMAIN_PARAMS_INVALID);
    }
    static const char* known[] = {"1.2.643.2.2.31.0", "1.2.643.2.2.31.1", "1.2.643.2.2.31.2",
                                  "1.2.643.2.2.31.3", "1.2.643.2.2.31.4", "1.2.643.7.1.2.5.1.1"};
    // Only the six listed OIDs are accepted, and the returned string is the one later given to
    // GCRYCTL_SET_SBOX.
    for (const char* k : known) {
        if (oid == k) {
            return oid;
        }
    }
    throw CkError(CKR_DOMAIN_PARAMS_INVALID);
}

Bytes ecb(const Bytes& key, const std::string& sbox, const Bytes& data, bool decrypt) {
    const Cipher c = open(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, key, sbox);
    // The output has the input's length; ecb checks no length, gost28147_family::run asks for a
    // multiple of 8 and wrap and unwrap pass 32 bytes.
    Bytes out(data.size());
    if (decrypt) {
        check(gcry_cipher_decrypt(c.get(), out.data(), out.size(), data.data(), data.size()));
    } else {
        check(gcry_cipher_encrypt(c.get(), out.data(), out.size(), data.data(), data.size()));
    }
    return out;
}

Bytes cfb(const Bytes& key, const std::string& sbox, const Bytes& iv, const Bytes& data,
          bool decrypt) {
    require(iv.size() == 8, CKR_MECHANISM_PARAM_INVALID);
    // The MESH cipher adds CryptoPro key meshing to CFB.
    const Cipher c = open(GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, key, sbox);
    check(gcry_cipher_setiv(c.get(), iv.data(), iv.size()));
    Bytes out(data.size());
    // Empty data gives an empty result without calling the cipher.
    if (data.empty()) {
        return out;
    }
    if (decrypt) {
        check(gcry_cipher_decrypt(c.get(), out.data(), out.size(), data.data(), data.size()));
    } else {
        check(gcry_cipher_encrypt(c.get(), out.data(), out.size(), data.data(), data.size()));
    }
    return out;
}

Bytes imit(const Bytes& key, const std::string& sbox, const Bytes& iv, const Bytes& data) {
    require(key.size() == 32, CKR_KEY_SIZE_RANGE);
    gost::initLibrary();
    gcry_mac_hd_t h = nullptr;
    check(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr));
    const Mac m(h);
    check(
        gcry_mac_ctl(m.get(), GCRYCTL_SET_SBOX, const_cast<char*>(sbox.c_str()), sbox.size() + 1));
    check(gcry_mac_setkey(m.get(), key.data(), key.size()));
    // An empty IV leaves the MAC's default IV in place.
    if (!iv.empty()) {
        check(gcry_mac_setiv(m.get(), iv.data(), iv.size()));
    }
    check(gcry_mac_write(m.get(), data.data(), data.size()));
    Bytes out(4);
    size_t len = out.size();
    check(gcry_mac_read(m.get(), out.data(), &len));
    // The buffer holds 4 bytes and is cut to the length the library reports.
    out.resize(len);
    return out;
}

Bytes diversify(const Bytes& kek, const std::string& sbox, const Bytes& ukm) {
    require(kek.size() == 32 && ukm.size() == 8, CKR_MECHANISM_PARAM_INVALID);
    Bytes k = kek;
    // One round per UKM byte i: bit j of ukm[i] sends key word j into s1 when set, into s2 when
    // clear, the sums wrapping modulo 2^32; ukm[i] = 0x01 gives s1 = K0 and s2 = K1 + ... + K7.
    for (int i = 0; i < 8; ++i) {
        uint32_t s1 = 0;
        uint32_t s2 = 0;
        for (int j = 0; j < 8; ++j) {
            const uint32_t kj = le32(k.data() + 4 * j);
            if ((ukm[i] >> j) & 1) {
                s1 += kj;
            } else {
                s2 += kj;
            }
        }
        Bytes iv(8);
        putLe32(iv.data(), s1);
        putLe32(iv.data() + 4, s2);
        // Each round encrypts the current key with itself in plain CFB, not the meshing variant,
        // with s1 || s2 as IV.
        const Cipher c = open(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CFB, k, sbox);
        check(gcry_cipher_setiv(c.get(), iv.data(), iv.size()));
        Bytes next(32);
        check(gcry_cipher_encrypt(c.get(), next.data(), next.size(), k.data(), k.size()));
        // The previous round's key is wiped before it is replaced.
        wipe(k);
        k = std::move(next);
    }
    return k;
}

Bytes wrap(const Bytes& kek, const std::string& sbox, const Bytes& ukm, const Bytes& key) {
    require(key.size() == 32, CKR_KEY_SIZE_RANGE);
    Bytes k = diversify(kek, sbox, ukm);
    Bytes out = ecb(k, sbox, key, false);
    // The MAC covers the plain key, with the UKM as IV, so the result is 32 + 4 = 36 bytes.
    const Bytes mac = imit(k, sbox, ukm, key);
    wipe(k);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

Bytes unwrap(const Bytes& kek, const std::string& sbox, const Bytes& ukm, const Bytes& wrapped) {
    require(wrapped.size() == 36, CKR_WRAPPED_KEY_LEN_RANGE);
    Bytes k = diversify(kek, sbox, ukm);
    // The first 32 bytes are decrypted, the MAC is recomputed over the result and compared with
    // the last 4 in constant time.
    Bytes key = ecb(k, sbox, Bytes(wrapped.begin(), wrapped.begin() + 32), true);
    const Bytes mac = imit(k, sbox, ukm, key);
    wipe(k);
    if (CRYPTO_memcmp(mac.data(), wrapped.data() + 32, 4) != 0) {
        // The decrypted key is wiped before the failure is reported.
        wipe(key);
        throw CkError(CKR_WRAPPED_KEY_INVALID);
    }
    return key;
}

}  // namespace gost28147
}  // namespace softtoken
