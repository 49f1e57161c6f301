// Differential runs against libgcrypt and GnuTLS: random keys, IVs and data of boundary lengths,
// our side in one call and in random pieces, every mode and MAC the peers share with us.
#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "gcrypt_gost.h"
#include "test_support.h"

using namespace tvtest;

namespace {

// Upper end of the contiguous run of S-box ids that crossCheckedSboxes walks from 16. Raising it
// adds sets to every cipher and Imit case, and the five-entry GnuTLS CFB table indexed by alg - 16
// must then grow to match.
constexpr int kLastCrossCheckedSbox = TV_CRYPT_CIPHER_GOST89_CPD;
// The GOST 28147-89 test set (21): libgcrypt knows it (without key meshing), GnuTLS does not.
const int kGcryptOnlySboxes[] = {TV_CRYPT_CIPHER_GOST89_TEST};

// The CryptoPro and TC26 S-boxes, which both peers have with key meshing.
bool gnutlsHasSbox(int alg) {
    // Compares against the end of the contiguous run, so only ids above it get false. That is how
    // the GnuTLS cases skip the appended test set before the table lookup by alg - 16.
    return alg <= TV_CRYPT_CIPHER_GOST89_CPD;
}

// Order of the result: 16 up to kLastCrossCheckedSbox, then the libgcrypt-only sets. Both tests
// build one group of cases per entry, so an id listed twice would simply run twice.
std::vector<int> crossCheckedSboxes() {
    std::vector<int> algs;
    for (int alg = 16; alg <= kLastCrossCheckedSbox; ++alg) {
        algs.push_back(alg);
    }
    algs.insert(algs.end(), std::begin(kGcryptOnlySboxes), std::end(kGcryptOnlySboxes));
    return algs;
}

// Lengths sit around the block and 1 KiB boundaries. 0 checks empty input, 7, 8, 15 and 16
// straddle 8- and 16-byte blocks, and 1023 to 1032 straddle 1024. The larger lengths span many
// random pieces of at most 600 bytes.
const size_t kLengths[] = {0, 1, 7, 8, 15, 16, 1023, 1024, 1025, 1032, 2049, 4097, 8200};

// Global gtest environment: both peer libraries are initialised once before any test runs, and
// GnuTLS is released after all tests.
class PeerEnv : public ::testing::Environment {
public:
    void SetUp() override {
        // gcry_check_version has to be the first libgcrypt call; with nullptr it only initialises.
        // A null return means the library is unusable, so every test is stopped.
        ASSERT_NE(gcry_check_version(nullptr), nullptr);
        // These controls must come before INITIALIZATION_FINISHED, which libgcrypt expects before
        // any cipher handle is opened.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        ASSERT_EQ(gnutls_global_init(), 0);
    }
    void TearDown() override { gnutls_global_deinit(); }
};
// Registering at static initialisation puts the environment in place before main starts the tests.
// gtest owns the object, and kEnv only forces the call.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PeerEnv);

// Reverses each 8-byte block: Magma through libgcrypt's little-endian GOST 28147-89.
Bytes reverseBlocks(const Bytes& in) {
    Bytes out = in;
    // The loop condition leaves a trailing partial block unreversed. For 12 bytes only bytes 0 to
    // 7 are flipped. Reversing twice restores the input, so the same helper converts the peer's
    // input and output.
    for (size_t i = 0; i + 8 <= out.size(); i += 8) {
        std::reverse(out.begin() + long(i), out.begin() + long(i) + 8);
    }
    return out;
}
// Magma's key words are big-endian in the same order as GOST 28147-89's little-endian words.
Bytes magmaKeyForGcrypt(const Bytes& key) {
    Bytes out = key;
    // Reverses each 4-byte word in place, so 00 01 02 03 becomes 03 02 01 00. This assumes the key
    // length is a multiple of 4, which holds for the 32-byte keys used here.
    for (size_t i = 0; i < out.size(); i += 4) {
        std::reverse(out.begin() + long(i), out.begin() + long(i) + 4);
    }
    return out;
}

// One libgcrypt operation on a fresh handle. Failures are only recorded through EXPECT, so a
// broken call still returns a buffer and the mismatch shows up in the caller's comparison.
Bytes gcryptCipher(int algo, int mode, const char* oid, const Bytes& key, const Bytes& iv,
                   const Bytes& ctr, const Bytes& data, bool encrypt) {
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, algo, mode, 0), 0u);
    if (oid != nullptr) {
        // The S-box is chosen by OID before the key is set. A null oid keeps libgcrypt's default
        // table.
        EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(oid), 0), 0u);
    }
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    // IV and counter are each set only when non-empty. ECB therefore passes neither, and the CTR
    // cases pass only a counter.
    if (!iv.empty()) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
    }
    if (!ctr.empty()) {
        EXPECT_EQ(gcry_cipher_setctr(h, ctr.data(), ctr.size()), 0u);
    }
    // All modes here keep the length, so the output matches the input size. Empty data makes no
    // cipher call and returns an empty buffer.
    Bytes out(data.size());
    if (!data.empty()) {
        const auto rc =
            encrypt ? gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size())
                    : gcry_cipher_decrypt(h, out.data(), out.size(), data.data(), data.size());
        EXPECT_EQ(rc, 0u);
    }
    gcry_cipher_close(h);
    return out;
}

Bytes gnutlsCipher(gnutls_cipher_algorithm_t alg, const Bytes& key, const Bytes& iv,
                   const Bytes& data, bool encrypt) {
    gnutls_cipher_hd_t h = nullptr;
    // The datum length is passed even for an empty IV, so ECB-less GnuTLS ciphers receive whatever
    // IV the case supplies.
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), unsigned(key.size())};
    gnutls_datum_t v{const_cast<uint8_t*>(iv.data()), unsigned(iv.size())};
    EXPECT_EQ(gnutls_cipher_init(&h, alg, &k, &v), 0);
    Bytes out(data.size());
    if (!data.empty()) {
        const int rc =
            encrypt ? gnutls_cipher_encrypt2(h, data.data(), data.size(), out.data(), out.size())
                    : gnutls_cipher_decrypt2(h, data.data(), data.size(), out.data(), out.size());
        EXPECT_EQ(rc, 0);
    }
    gnutls_cipher_deinit(h);
    return out;
}

// The tag length comes from the algorithm through gnutls_hmac_get_len. gnutls_hmac_deinit writes
// the tag into out while it frees the handle.
Bytes gnutlsMac(gnutls_mac_algorithm_t alg, const Bytes& key, const Bytes& data) {
    gnutls_hmac_hd_t h = nullptr;
    EXPECT_EQ(gnutls_hmac_init(&h, alg, key.data(), key.size()), 0);
    if (!data.empty()) {
        EXPECT_EQ(gnutls_hmac(h, data.data(), data.size()), 0);
    }
    Bytes out(gnutls_hmac_get_len(alg));
    gnutls_hmac_deinit(h, out.data());
    return out;
}

// Our cipher over `data`, either in one call or in random pieces.
Bytes ours(tv_crypt_ctx* ctx, int alg, const tv_crypt_mode_params& p, const Bytes& key,
           const Bytes& data, bool encrypt, std::mt19937* split) {
    auto c = makeCipher(ctx, alg);
    const int rc = encrypt ? tv_crypt_cipher_encrypt_init(c.get(), key.data(), key.size(), &p)
                           : tv_crypt_cipher_decrypt_init(c.get(), key.data(), key.size(), &p);
    EXPECT_EQ(rc, TV_CRYPT_OK);
    Bytes out(data.size());
    // ECB and CBC calls must cover whole blocks: 16 bytes for alg 48 and 8 for the others. Stream
    // modes accept any byte count, so their quantum is 1.
    const size_t quantum =
        (p.mode == TV_CRYPT_MODE_ECB || p.mode == TV_CRYPT_MODE_CBC) ? (alg == 48 ? 16 : 8) : 1;
    size_t done = 0;
    while (done < data.size()) {
        size_t piece = data.size() - done;
        if (split != nullptr) {
            // Pieces are drawn from 0 to 600 and rounded down to the quantum, so 13 becomes 8 for
            // an 8-byte block. Zero-length calls are exercised too. The loop ends only because ECB
            // and CBC data are whole blocks, which the test ensures.
            piece = std::min(piece, std::uniform_int_distribution<size_t>(0, 600)(*split));
            piece -= piece % quantum;
        }
        const int r =
            encrypt
                ? tv_crypt_cipher_encrypt(c.get(), data.data() + done, out.data() + done, piece)
                : tv_crypt_cipher_decrypt(c.get(), data.data() + done, out.data() + done, piece);
        EXPECT_EQ(r, TV_CRYPT_OK);
        done += piece;
    }
    return out;
}

// Unlike ours, pieces are not rounded, because MAC update takes any length. tagLength is both the
// buffer size and the length final must report back.
Bytes oursMac(tv_crypt_ctx* ctx, int alg, const tv_crypt_mac_params& p, const Bytes& key,
              const Bytes& data, size_t tagLength, std::mt19937* split) {
    auto c = makeCipher(ctx, alg);
    EXPECT_EQ(tv_crypt_mac_init(c.get(), key.data(), key.size(), &p), TV_CRYPT_OK);
    size_t done = 0;
    while (done < data.size()) {
        size_t piece = data.size() - done;
        if (split != nullptr) {
            piece = std::min(piece, std::uniform_int_distribution<size_t>(0, 600)(*split));
        }
        EXPECT_EQ(tv_crypt_mac_update(c.get(), data.data() + done, piece), TV_CRYPT_OK);
        done += piece;
    }
    Bytes out(tagLength);
    size_t len = out.size();
    EXPECT_EQ(tv_crypt_mac_final(c.get(), out.data(), &len), TV_CRYPT_OK);
    EXPECT_EQ(len, tagLength);
    return out;
}

struct CipherCase {
    const char* name;
    int alg;
    int mode;
    // Key change setting passed to our side; the peer closure fixes the matching behaviour on its
    // side.
    int keyChange;
    // Random IV length for the case: 0 for ECB, 4 for the 8-byte-block CTR cases, and 8 for the
    // other GOST 28147-89 modes and Kuznyechik ACPKM.
    size_t ivLength;
    // The peer's result for (key, iv, data, encrypt).
    std::function<Bytes(const Bytes&, const Bytes&, const Bytes&, bool)> peer;
};

// Five plain modes against libgcrypt per S-box set, then a meshed CFB case against libgcrypt and,
// where the set exists there, against GnuTLS. After the loop come one-off CNT, ACPKM and Magma
// cases.
std::vector<CipherCase> cipherCases() {
    std::vector<CipherCase> cases;
    // gcryModes, ourModes and names are parallel arrays; entry i of each describes the same mode.
    const int gcryModes[] = {GCRY_CIPHER_MODE_ECB, GCRY_CIPHER_MODE_CBC, GCRY_CIPHER_MODE_CFB,
                             GCRY_CIPHER_MODE_OFB, GCRY_CIPHER_MODE_CTR};
    const int ourModes[] = {TV_CRYPT_MODE_ECB, TV_CRYPT_MODE_CBC, TV_CRYPT_MODE_CFB,
                            TV_CRYPT_MODE_OFB, TV_CRYPT_MODE_CTR};
    const char* names[] = {"ecb", "cbc", "cfb", "ofb", "ctr"};
    for (const int alg : crossCheckedSboxes()) {
        for (int i = 0; i < 5; ++i) {
            const int gm = gcryModes[i];
            const char* oid = sboxOid(alg);
            cases.push_back({names[i], alg, ourModes[i], TV_CRYPT_KEY_CHANGE_NONE,
                             size_t(ourModes[i] == TV_CRYPT_MODE_ECB   ? 0
                                    : ourModes[i] == TV_CRYPT_MODE_CTR ? 4
                                                                       : 8),
                             [gm, oid](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                                 Bytes ctr;
                                 Bytes civ = iv;
                                 // libgcrypt's CTR takes the 4-byte IV as the initial counter
                                 // padded on the right with zeros, and no IV. For example a1 b2 c3
                                 // d4 becomes a1 b2 c3 d4 00 00 00 00, while our side gets the
                                 // same four bytes as its IV.
                                 if (gm == GCRY_CIPHER_MODE_CTR) {
                                     ctr = iv;
                                     ctr.resize(8, 0);
                                     civ.clear();
                                 }
                                 return gcryptCipher(GCRY_CIPHER_GOST28147, gm, oid, k, civ, ctr, d,
                                                     enc);
                             }});
        }
        // The default key change is the set's own: libgcrypt meshes the sets that have meshing
        // and leaves the test set alone.
        const char* oid = sboxOid(alg);
        // Uses libgcrypt's meshing cipher id. Per the comment above, this must also match for the
        // test set, which has no meshing on either side.
        cases.push_back({"cfb-mesh-gcrypt", alg, TV_CRYPT_MODE_CFB, TV_CRYPT_KEY_CHANGE_DEFAULT, 8,
                         [oid](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                             return gcryptCipher(GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB,
                                                 oid, k, iv, {}, d, enc);
                         }});
        if (!gnutlsHasSbox(alg)) {
            continue;
        }
        const gnutls_cipher_algorithm_t cfb[] = {
            GNUTLS_CIPHER_GOST28147_TC26Z_CFB, GNUTLS_CIPHER_GOST28147_CPA_CFB,
            GNUTLS_CIPHER_GOST28147_CPB_CFB, GNUTLS_CIPHER_GOST28147_CPC_CFB,
            GNUTLS_CIPHER_GOST28147_CPD_CFB};
        // Maps 16 onward to the table order TC26Z, CPA, CPB, CPC, CPD. This is valid only while
        // the run from 16 has at most five ids.
        const auto g = cfb[alg - 16];
        cases.push_back({"cfb-mesh-gnutls", alg, TV_CRYPT_MODE_CFB, TV_CRYPT_KEY_CHANGE_DEFAULT, 8,
                         [g](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                             return gnutlsCipher(g, k, iv, d, enc);
                         }});
    }
    // CNT is compared only for alg 16, with GnuTLS's TC26Z counter cipher.
    cases.push_back({"cnt-mesh-gnutls", 16, TV_CRYPT_MODE_CNT, TV_CRYPT_KEY_CHANGE_DEFAULT, 8,
                     [](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                         return gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CNT, k, iv, d, enc);
                     }});
    cases.push_back({"magma-ctr-acpkm", 32, TV_CRYPT_MODE_CTR, TV_CRYPT_KEY_CHANGE_ACPKM, 4,
                     [](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                         return gnutlsCipher(GNUTLS_CIPHER_MAGMA_CTR_ACPKM, k, iv, d, enc);
                     }});
    // Unlike Magma's 4-byte ACPKM IV, the 16-byte-block cipher takes an 8-byte IV.
    cases.push_back({"kuznyechik-ctr-acpkm", 48, TV_CRYPT_MODE_CTR, TV_CRYPT_KEY_CHANGE_ACPKM, 8,
                     [](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                         return gnutlsCipher(GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, k, iv, d, enc);
                     }});
    // Magma through libgcrypt: TC26-Z GOST 28147-89 with key and blocks byte-reversed.
    const int magmaModes[] = {GCRY_CIPHER_MODE_ECB, GCRY_CIPHER_MODE_CBC};
    // ourMagma[i] pairs with magmaModes[i]; only ECB and CBC are compared this way.
    const int ourMagma[] = {TV_CRYPT_MODE_ECB, TV_CRYPT_MODE_CBC};
    for (int i = 0; i < 2; ++i) {
        const int gm = magmaModes[i];
        cases.push_back(
            {gm == GCRY_CIPHER_MODE_ECB ? "magma-ecb-gcrypt" : "magma-cbc-gcrypt", 32, ourMagma[i],
             TV_CRYPT_KEY_CHANGE_NONE, size_t(gm == GCRY_CIPHER_MODE_ECB ? 0 : 8),
             [gm](const Bytes& k, const Bytes& iv, const Bytes& d, bool enc) {
                 // IV, data and result are block-reversed and the key word-reversed, so
                 // libgcrypt's little-endian cipher with the id-16 S-box computes Magma's
                 // big-endian blocks.
                 return reverseBlocks(gcryptCipher(GCRY_CIPHER_GOST28147, gm, sboxOid(16),
                                                   magmaKeyForGcrypt(k), reverseBlocks(iv), {},
                                                   reverseBlocks(d), enc));
             }});
    }
    return cases;
}

}  // namespace

TEST(CipherPeers, ModesAgreeWithLibgcryptAndGnutls) {
    auto ctx = makeContext();
    // Fixed seed makes every key, IV, data and split repeat from run to run, so a failing case can
    // be reproduced.
    std::mt19937 rng(2024);
    for (const CipherCase& cc : cipherCases()) {
        for (const size_t length : kLengths) {
            SCOPED_TRACE(std::string(cc.name) + " alg " + std::to_string(cc.alg) + " length " +
                         std::to_string(length));
            // Block size for the whole-block check: 16 for alg 48 and 8 otherwise, matching the
            // quantum in ours.
            const size_t n = cc.alg == 48 ? 16 : 8;
            // ECB and CBC take no partial blocks, so lengths such as 1 or 1025 are skipped for
            // them; the other modes run every length.
            if ((cc.mode == TV_CRYPT_MODE_ECB || cc.mode == TV_CRYPT_MODE_CBC) && length % n != 0) {
                continue;
            }
            const Bytes key = randomBytes(32, rng);
            const Bytes iv = randomBytes(cc.ivLength, rng);
            const Bytes data = randomBytes(length, rng);
            tv_crypt_mode_params p{};
            p.mode = cc.mode;
            p.key_change = cc.keyChange;
            // An empty IV (the ECB case) is passed as a null pointer with length 0.
            p.iv = iv.empty() ? nullptr : iv.data();
            p.iv_length = iv.size();
            // The peer's ciphertext is the reference. Our side must match it in one call and in
            // random pieces, decrypt it back in pieces, and the peer must decrypt it back too.
            // ASSERT stops the test at the first mismatch.
            const Bytes expected = cc.peer(key, iv, data, true);
            ASSERT_EQ(toHex(ours(ctx.get(), cc.alg, p, key, data, true, nullptr)), toHex(expected));
            ASSERT_EQ(toHex(ours(ctx.get(), cc.alg, p, key, data, true, &rng)), toHex(expected));
            ASSERT_EQ(toHex(ours(ctx.get(), cc.alg, p, key, expected, false, &rng)), toHex(data));
            ASSERT_EQ(toHex(cc.peer(key, iv, expected, false)), toHex(data));
        }
    }
}

TEST(MacPeers, ImitAndOmacAgreeWithLibgcryptAndGnutls) {
    auto ctx = makeContext();
    std::mt19937 rng(99);
    for (const size_t length : kLengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Bytes key = randomBytes(32, rng);
        const Bytes iv = randomBytes(8, rng);
        const Bytes data = randomBytes(length, rng);
        tv_crypt_mac_params plain{};
        // No key change, with no IV: compared against libgcrypt's Imit for each set.
        plain.kind = TV_CRYPT_MAC_NO_KEY_CHANGE;
        tv_crypt_mac_params meshed{};
        meshed.kind = TV_CRYPT_MAC_DEFAULT;
        // Same as plain plus an 8-byte IV, compared against libgcrypt's Imit given that IV.
        tv_crypt_mac_params withIv = plain;
        withIv.iv = iv.data();
        withIv.iv_length = iv.size();
        for (const int alg : crossCheckedSboxes()) {
            SCOPED_TRACE("imit alg " + std::to_string(alg));
            const Bytes expected = gcryptImit(sboxOid(alg), key, {}, data);
            // Imit tags here are 4 bytes and are fed in random unrounded pieces.
            EXPECT_EQ(toHex(oursMac(ctx.get(), alg, plain, key, data, 4, &rng)), toHex(expected));
            EXPECT_EQ(toHex(oursMac(ctx.get(), alg, withIv, key, data, 4, &rng)),
                      toHex(gcryptImit(sboxOid(alg), key, iv, data)));
        }
        // The meshed Imit is compared only for alg 16, against GnuTLS's TC26Z Imit.
        EXPECT_EQ(toHex(oursMac(ctx.get(), 16, meshed, key, data, 4, &rng)),
                  toHex(gnutlsMac(GNUTLS_MAC_GOST28147_TC26Z_IMIT, key, data)));
        // The test set has no key meshing, so its default MAC is libgcrypt's at any length.
        EXPECT_EQ(
            toHex(oursMac(ctx.get(), TV_CRYPT_CIPHER_GOST89_TEST, meshed, key, data, 4, &rng)),
            toHex(gcryptImit(sboxOid(TV_CRYPT_CIPHER_GOST89_TEST), key, {}, data)));
        // Magma OMAC with an 8-byte tag, checked in one call and then in random pieces. Kuznyechik
        // OMAC below uses a 16-byte tag.
        EXPECT_EQ(toHex(oursMac(ctx.get(), 32, plain, key, data, 8, nullptr)),
                  toHex(gnutlsMac(GNUTLS_MAC_MAGMA_OMAC, key, data)));
        EXPECT_EQ(toHex(oursMac(ctx.get(), 32, plain, key, data, 8, &rng)),
                  toHex(gnutlsMac(GNUTLS_MAC_MAGMA_OMAC, key, data)));
        EXPECT_EQ(toHex(oursMac(ctx.get(), 48, plain, key, data, 16, &rng)),
                  toHex(gnutlsMac(GNUTLS_MAC_KUZNYECHIK_OMAC, key, data)));
    }
}
