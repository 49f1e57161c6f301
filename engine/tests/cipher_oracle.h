// Reference encryptions of the engine's ciphers from outside peers only: libgcrypt's GOST 28147-89
// (any S-box; Magma through byte reversal) and GnuTLS (CNT, CTR-ACPKM, OMAC). Kuznyechik blocks
// come from GnuTLS as well: E(X) = OMAC(X xor K1) for a one-block message, K1 from E(0), which
// is the first CTR-ACPKM key-stream block under a zero IV. Used by the cipher tests and the
// oracle command of the openssl enc test.
#pragma once

#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tvoracle {

using Bytes = std::vector<uint8_t>;
using BlockFn = std::function<Bytes(const Bytes&)>;

// The function-local static runs the setup once per process, even with several threads calling.
// Every wrapper below calls this first, so no test has to set up libgcrypt or GnuTLS itself.
// libgcrypt's version check comes before its other controls.
inline void initPeers() {
    static const bool done = [] {
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        gnutls_global_init();
        return true;
    }();
    (void)done;
}

constexpr const char* kSboxZ = "1.2.643.7.1.2.5.1.1";
constexpr const char* kSboxCpa = "1.2.643.2.2.31.1";

// The result is as long as data, or empty when the handle cannot be opened or the cipher call
// fails. Empty data gives an empty result without a cipher call. The oracle command treats any
// length mismatch as "no reference".
inline Bytes gcryptGost(int algo, int mode, const char* sbox, const Bytes& key, const Bytes& iv,
                        const Bytes& data, bool encrypt) {
    initPeers();
    gcry_cipher_hd_t h = nullptr;
    Bytes out(data.size());
    if (gcry_cipher_open(&h, algo, mode, 0) != 0) {
        return {};
    }
    gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0);
    gcry_cipher_setkey(h, key.data(), key.size());
    if (!iv.empty()) {
        gcry_cipher_setiv(h, iv.data(), iv.size());
    }
    if (!data.empty()) {
        if ((encrypt
                 ? gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size())
                 : gcry_cipher_decrypt(h, out.data(), out.size(), data.data(), data.size())) != 0) {
            out.clear();
        }
    }
    gcry_cipher_close(h);
    return out;
}

// The function only encrypts, which covers every key-stream mode it is used for. A failed init or
// encryption gives an empty result.
inline Bytes gnutlsCipher(gnutls_cipher_algorithm_t alg, const Bytes& key, const Bytes& iv,
                          const Bytes& data) {
    initPeers();
    gnutls_cipher_hd_t h = nullptr;
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), unsigned(key.size())};
    gnutls_datum_t v{const_cast<uint8_t*>(iv.data()), unsigned(iv.size())};
    if (gnutls_cipher_init(&h, alg, &k, &v) != 0) {
        return {};
    }
    Bytes out(data.size());
    if (!data.empty() &&
        gnutls_cipher_encrypt2(h, data.data(), data.size(), out.data(), out.size()) != 0) {
        out.clear();
    }
    gnutls_cipher_deinit(h);
    return out;
}

inline Bytes gnutlsMac(gnutls_mac_algorithm_t alg, const Bytes& key, const Bytes& data) {
    initPeers();
    // The output length is the MAC's own length: 16 bytes for Kuznyechik OMAC.
    Bytes out(gnutls_hmac_get_len(alg));
    gnutls_hmac_fast(alg, key.data(), key.size(), data.data(), data.size(), out.data());
    return out;
}

// Reverses each whole group of width bytes and leaves a trailing partial group as it is. For
// example, {1,2,3,4,5,6} with width 4 becomes {4,3,2,1,5,6}.
inline Bytes reverseEach(const Bytes& in, size_t width) {
    Bytes out = in;
    for (size_t i = 0; i + width <= out.size(); i += width) {
        for (size_t a = i, b = i + width - 1; a < b; ++a, --b) {
            std::swap(out[a], out[b]);
        }
    }
    return out;
}

// Magma = GOST 28147-89 with the TC26 Z S-box, big-endian key words and blocks.
inline Bytes magmaEcb(const Bytes& key, const Bytes& data, bool encrypt) {
    // The key is reversed in 4-byte words and the data in 8-byte blocks before libgcrypt sees
    // them, and the output blocks are reversed back.
    return reverseEach(gcryptGost(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, kSboxZ,
                                  reverseEach(key, 4), {}, reverseEach(data, 8), encrypt),
                       8);
}

// The output has a's length, so b must be at least that long.
inline Bytes xorBytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = a[i] ^ b[i];
    }
    return out;
}

// Kuznyechik encryption of one block through GnuTLS's OMAC and CTR-ACPKM.
inline BlockFn kuznyechikBlock(const Bytes& key) {
    // L = E(0): the first key-stream block of CTR-ACPKM under an 8-byte zero IV, applied to one
    // zero block.
    const Bytes l =
        gnutlsCipher(GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, key, Bytes(8, 0), Bytes(16, 0));
    Bytes k1(16);
    // K1 = L shifted left by one bit across all 16 bytes, each byte taking the top bit of the next
    // one.
    for (size_t i = 0; i < 16; ++i) {
        k1[i] = uint8_t(l[i] << 1 | (i + 1 < 16 ? l[i + 1] >> 7 : 0));
    }
    // When L's top bit was set, 0x87 is folded into the last byte. For example, L = 80 00 … 00
    // gives K1 = 00 … 00 87.
    if ((l[0] & 0x80) != 0) {
        k1[15] ^= 0x87;
    }
    // OMAC of one full block M is E(M xor K1). Passing X xor K1 cancels K1, so the MAC returns
    // E(X).
    return [key, k1](const Bytes& block) {
        return gnutlsMac(GNUTLS_MAC_KUZNYECHIK_OMAC, key, xorBytes(block, k1));
    };
}

inline BlockFn magmaBlock(const Bytes& key) {
    return [key](const Bytes& block) { return magmaEcb(key, block, true); };
}

// ---- modes of GOST R 34.13-2015 with a one-block register, over an encryption oracle ----

inline Bytes slice(const Bytes& b, size_t at, size_t n) {
    // The caller keeps at + n within b.
    return Bytes(b.begin() + long(at), b.begin() + long(at + n));
}

// Only whole blocks are encrypted, and a trailing partial block is dropped. The same holds for
// modeCbc.
inline Bytes modeEcb(const BlockFn& e, size_t n, const Bytes& data) {
    Bytes out;
    for (size_t i = 0; i + n <= data.size(); i += n) {
        const Bytes c = e(slice(data, i, n));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

inline Bytes modeCbc(const BlockFn& e, size_t n, const Bytes& iv, const Bytes& data) {
    Bytes out;
    Bytes r = iv;
    for (size_t i = 0; i + n <= data.size(); i += n) {
        // r carries the previous ciphertext block, starting from the IV.
        r = e(xorBytes(slice(data, i, n), r));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Key-stream modes: the next gamma block from the register and the previous output block.
inline Bytes modeCtr(const BlockFn& e, size_t n, const Bytes& iv, const Bytes& data) {
    Bytes counter = iv;
    // A short IV is padded with zero bytes to the block size, e.g. an 8-byte Kuznyechik IV becomes
    // IV || 00×8.
    counter.resize(n, 0);
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += n) {
        const Bytes g = e(counter);
        // A final partial block uses only the leading gamma bytes.
        for (size_t j = 0; j < n && i + j < data.size(); ++j) {
            out[i + j] = data[i + j] ^ g[j];
        }
        // The counter is incremented as a big-endian number, carrying from the last byte: …00 FF
        // becomes …01 00.
        for (size_t j = n; j-- > 0;) {
            if (++counter[j] != 0) {
                break;
            }
        }
    }
    return out;
}

inline Bytes modeOfb(const BlockFn& e, size_t n, const Bytes& iv, const Bytes& data) {
    Bytes r = iv;
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += n) {
        // The register is the previous gamma block, not the output.
        r = e(r);
        for (size_t j = 0; j < n && i + j < data.size(); ++j) {
            out[i + j] = data[i + j] ^ r[j];
        }
    }
    return out;
}

inline Bytes modeCfb(const BlockFn& e, size_t n, const Bytes& iv, const Bytes& data) {
    Bytes r = iv;
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += n) {
        const Bytes g = e(r);
        for (size_t j = 0; j < n && i + j < data.size(); ++j) {
            out[i + j] = data[i + j] ^ g[j];
            // The register takes the ciphertext bytes just written, so the next gamma depends on
            // them.
            r[j] = out[i + j];
        }
    }
    return out;
}

// GOST 28147-89 counter mode over libgcrypt's block cipher, with CryptoPro key meshing every
// 1024 bytes when asked (RFC 4357 2.3: new key = D_K(C); the register is encrypted anew).
inline Bytes gostCnt(const char* sbox, const Bytes& key, const Bytes& iv, const Bytes& data,
                     bool mesh) {
    static const uint8_t kMeshConstant[32] = {0x69, 0x00, 0x72, 0x22, 0x64, 0xC9, 0x04, 0x23,
                                              0x8D, 0x3A, 0xDB, 0x96, 0x46, 0xE9, 0x2A, 0xC4,
                                              0x18, 0xFE, 0xAC, 0x94, 0x00, 0xED, 0x07, 0x12,
                                              0xC0, 0x86, 0xDC, 0xC2, 0xEF, 0x4C, 0xA9, 0x2B};
    auto ecb = [sbox](const Bytes& k, const Bytes& d, bool enc) {
        return gcryptGost(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, sbox, k, {}, d, enc);
    };
    Bytes k = key;
    // The register starts as the encrypted IV, and each block steps it before the gamma is taken.
    Bytes reg = ecb(k, iv, true);
    Bytes out(data.size());
    for (size_t i = 0; i < data.size(); i += 8) {
        // Meshing runs before the byte at each multiple of 1024 other than 0. A 2048-byte input
        // meshes once, at byte 1024. The new key is the table decrypted under the old key.
        if (mesh && i != 0 && i % 1024 == 0) {
            k = ecb(k, Bytes(kMeshConstant, kMeshConstant + 32), false);
            reg = ecb(k, reg, true);
        }
        uint32_t n1 = 0;
        uint32_t n2 = 0;
        // The two register halves are read in host byte order.
        std::memcpy(&n1, reg.data(), 4);
        std::memcpy(&n2, reg.data() + 4, 4);
        n1 += 0x01010101u;
        const uint32_t before = n2;
        n2 += 0x01010104u;
        // The second half adds with an end-around carry, i.e. modulo 2^32−1. For example,
        // 0xFEFEFEFC becomes 0x00000000 and then 0x00000001.
        if (n2 < before) {
            ++n2;
        }
        std::memcpy(reg.data(), &n1, 4);
        std::memcpy(reg.data() + 4, &n2, 4);
        const Bytes g = ecb(k, reg, true);
        for (size_t j = 0; j < 8 && i + j < data.size(); ++j) {
            out[i + j] = data[i + j] ^ g[j];
        }
    }
    return out;
}

// The engine cipher `name` encrypting `data` (whole blocks for ECB and CBC), or empty when the
// peers cannot give it. Lengths: ctr ciphers below their ACPKM-free range are plain CTR.
inline Bytes reference(const std::string& name, const Bytes& key, const Bytes& iv,
                       const Bytes& data, bool meshing = true) {
    if (name == "gost89") {
        // The meshing flag picks libgcrypt's meshing GOST cipher or the plain one, always in CFB
        // with the Z S-box.
        return gcryptGost(meshing ? GCRY_CIPHER_GOST28147_MESH : GCRY_CIPHER_GOST28147,
                          GCRY_CIPHER_MODE_CFB, kSboxZ, key, iv, data, true);
    }
    if (name == "gost89-cnt") {
        return gostCnt(kSboxCpa, key, iv, data, meshing);
    }
    if (name == "gost89-cnt-12") {
        // With meshing, GnuTLS's CNT cipher is used. Without it, the local counter mode with the
        // same S-box is used.
        return meshing ? gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CNT, key, iv, data)
                       : gostCnt(kSboxZ, key, iv, data, false);
    }
    if (name == "gost89-cbc") {
        return gcryptGost(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CBC, kSboxZ, key, iv, data, true);
    }
    if (name == "gost89-ecb") {
        return gcryptGost(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_ECB, kSboxZ, key, {}, data, true);
    }
    if (name == "kuznyechik-ctr-acpkm") {
        return gnutlsCipher(GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, key, iv, data);
    }
    if (name == "magma-ctr-acpkm") {
        return gnutlsCipher(GNUTLS_CIPHER_MAGMA_CTR_ACPKM, key, iv, data);
    }
    // Any other name needs a "magma-" or "kuznyechik-" prefix. The mode is what follows the first
    // '-', so "kuznyechik-ofb" gives "ofb". The ACPKM names were handled above.
    const bool magma = name.rfind("magma-", 0) == 0;
    if (!magma && name.rfind("kuznyechik-", 0) != 0) {
        return {};
    }
    const BlockFn e = magma ? magmaBlock(key) : kuznyechikBlock(key);
    // The block size is 8 bytes for Magma and 16 for Kuznyechik.
    const size_t n = magma ? 8 : 16;
    const std::string mode = name.substr(name.find('-') + 1);
    if (mode == "ecb") {
        return modeEcb(e, n, data);
    }
    if (mode == "cbc") {
        return modeCbc(e, n, iv, data);
    }
    if (mode == "ctr") {
        return modeCtr(e, n, iv, data);
    }
    if (mode == "ofb") {
        return modeOfb(e, n, iv, data);
    }
    if (mode == "cfb") {
        return modeCfb(e, n, iv, data);
    }
    return {};
}

}  // namespace tvoracle
