// Key wrap and key export: RFC 4357 wrap and the CryptoPro KEK diversification composed from
// libgcrypt's GOST 28147-89, KExp15 composed from GnuTLS's OMAC and CTR, tamper refusals,
// caller-supplied lengths and failure injection.
#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "gcrypt_gost.h"
#include "test_support.h"

using namespace tvtest;

namespace {

// Runs one libgcrypt GOST 28147-89 encryption in the given mode, with the S-box named by
// sboxOid(alg). The output is as long as data. An empty iv skips setiv, which is how the ECB
// callers use it. A failed call is recorded as a non-fatal test failure, so a buffer still comes
// back and the comparison that follows fails too.
Bytes gcryptGost(int mode, int alg, const Bytes& key, const Bytes& iv, const Bytes& data) {
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sboxOid(alg)), 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
    if (!iv.empty()) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
    }
    Bytes out(data.size());
    EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), data.data(), data.size()), 0u);
    gcry_cipher_close(h);
    return out;
}

// RFC 4357 section 6.5 from libgcrypt's CFB.
Bytes gcryptDiversify(int alg, Bytes kek, const Bytes& ukm) {
    // Eight rounds, one per UKM byte, so ukm must hold at least 8 bytes. Each round re-encrypts
    // the whole 32-byte KEK in CFB under itself, with an IV built from that round's byte.
    for (int step = 0; step < 8; ++step) {
        uint32_t s1 = 0;
        uint32_t s2 = 0;
        for (int j = 0; j < 8; ++j) {
            // Word j of the KEK, read little-endian. Bit j of ukm[step] adds the word to s1 when
            // set and to s2 when clear, and the sums wrap modulo 2^32. For example, ukm[step] =
            // 0x05 gives s1 = w0 + w2 and s2 = w1 + w3 + w4 + w5 + w6 + w7.
            const uint32_t w = uint32_t(kek[4 * j]) | uint32_t(kek[4 * j + 1]) << 8 |
                               uint32_t(kek[4 * j + 2]) << 16 | uint32_t(kek[4 * j + 3]) << 24;
            ((ukm[step] >> j) & 1 ? s1 : s2) += w;
        }
        // The IV is s1 followed by s2, each as 4 little-endian bytes.
        Bytes iv(8);
        for (int i = 0; i < 4; ++i) {
            iv[i] = uint8_t(s1 >> (8 * i));
            iv[4 + i] = uint8_t(s2 >> (8 * i));
        }
        // The key and the plaintext are both the current KEK, and the result is the next round's
        // KEK.
        kek = gcryptGost(GCRY_CIPHER_MODE_CFB, alg, kek, iv, kek);
    }
    return kek;
}

// KExp15 from GnuTLS parts. First an OMAC tag over iv followed by key, under macKey. Then key
// followed by the tag is encrypted in CTR-ACPKM under encKey and iv. The tag is 8 bytes for Magma
// and 16 otherwise, so a 32-byte key gives 40 or 48 bytes.
Bytes gnutlsKexp15(int alg, const Bytes& macKey, const Bytes& encKey, const Bytes& key,
                   const Bytes& iv) {
    const bool magma = alg == TV_CRYPT_CIPHER_MAGMA;
    Bytes tag(magma ? 8 : 16);
    Bytes msg = iv;
    msg.insert(msg.end(), key.begin(), key.end());
    EXPECT_EQ(gnutls_hmac_fast(magma ? GNUTLS_MAC_MAGMA_OMAC : GNUTLS_MAC_KUZNYECHIK_OMAC,
                               macKey.data(), macKey.size(), msg.data(), msg.size(), tag.data()),
              0);
    Bytes plain = key;
    plain.insert(plain.end(), tag.begin(), tag.end());
    gnutls_cipher_hd_t h = nullptr;
    // The encryption key length is fixed at 32. The IV datum takes its size from iv, which the
    // callers make half a block.
    gnutls_datum_t k{const_cast<uint8_t*>(encKey.data()), 32};
    gnutls_datum_t v{const_cast<uint8_t*>(iv.data()), unsigned(iv.size())};
    EXPECT_EQ(
        gnutls_cipher_init(
            &h, magma ? GNUTLS_CIPHER_MAGMA_CTR_ACPKM : GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, &k, &v),
        0);
    Bytes out(plain.size());
    EXPECT_EQ(gnutls_cipher_encrypt2(h, plain.data(), plain.size(), out.data(), out.size()), 0);
    gnutls_cipher_deinit(h);
    return out;
}

}  // namespace

// Checks tv_crypt_key_wrap against ECB encryption plus the gcryptImit MAC, for UKM lengths 8, 12
// and 16. Checks tv_crypt_key_wrap_cryptopro against the same steps under the diversified KEK.
// Both records must unwrap back to the key.
TEST(KeyWrap, AgreesWithLibgcryptComposition) {
    // Libgcrypt must be initialised through gcry_check_version before any gcry_cipher call.
    ASSERT_NE(gcry_check_version(nullptr), nullptr);
    auto ctx = makeContext();
    // A fixed seed gives every run the same keys, so a failure can be repeated.
    std::mt19937 rng(41);
    // Every algorithm number from GOST89_Z through GOST89_TEST, inclusive.
    for (int alg = TV_CRYPT_CIPHER_GOST89_Z; alg <= TV_CRYPT_CIPHER_GOST89_TEST; ++alg) {
        for (const size_t ukmLength : {size_t(8), size_t(12), size_t(16)}) {
            SCOPED_TRACE("alg " + std::to_string(alg) + " ukm " + std::to_string(ukmLength));
            const Bytes kek = randomBytes(32, rng);
            const Bytes key = randomBytes(32, rng);
            const Bytes ukm = randomBytes(ukmLength, rng);
            tv_crypt_wrapped_key w{};
            ASSERT_EQ(tv_crypt_key_wrap(ctx.get(), alg, kek.data(), 32, key.data(), 32, ukm.data(),
                                        ukm.size(), &w),
                      TV_CRYPT_OK);
            EXPECT_EQ(toHex(w.encrypted_key, 32),
                      toHex(gcryptGost(GCRY_CIPHER_MODE_ECB, alg, kek, {}, key)));
            // Only the first 8 UKM bytes are the MAC's IV; all of them are kept.
            EXPECT_EQ(toHex(w.mac, 4), toHex(gcryptImit(sboxOid(alg), kek,
                                                        Bytes(ukm.begin(), ukm.begin() + 8), key)));
            EXPECT_EQ(w.ukm_length, ukm.size());
            EXPECT_EQ(toHex(w.ukm, ukm.size()), toHex(ukm));
            uint8_t out[32];
            ASSERT_EQ(tv_crypt_key_unwrap(ctx.get(), alg, kek.data(), 32, &w, out, 32),
                      TV_CRYPT_OK);
            EXPECT_EQ(toHex(out, 32), toHex(key));
        }
        // The CryptoPro variant runs once per algorithm with an 8-byte UKM, since gcryptDiversify
        // reads ukm[0] to ukm[7].
        const Bytes kek = randomBytes(32, rng);
        const Bytes key = randomBytes(32, rng);
        const Bytes ukm = randomBytes(8, rng);
        tv_crypt_wrapped_key w{};
        ASSERT_EQ(tv_crypt_key_wrap_cryptopro(ctx.get(), alg, kek.data(), 32, key.data(), 32,
                                              ukm.data(), 8, &w),
                  TV_CRYPT_OK);
        // The test diversifies from the raw KEK itself, so a library that diversifies differently
        // fails both checks below.
        const Bytes diversified = gcryptDiversify(alg, kek, ukm);
        EXPECT_EQ(toHex(w.encrypted_key, 32),
                  toHex(gcryptGost(GCRY_CIPHER_MODE_ECB, alg, diversified, {}, key)));
        // Unlike plain wrap, the MAC here is also keyed with the diversified KEK.
        EXPECT_EQ(toHex(w.mac, 4), toHex(gcryptImit(sboxOid(alg), diversified, ukm, key)));
        uint8_t out[32];
        ASSERT_EQ(tv_crypt_key_unwrap_cryptopro(ctx.get(), alg, kek.data(), 32, &w, out, 32),
                  TV_CRYPT_OK);
        EXPECT_EQ(toHex(out, 32), toHex(key));
    }
}

// For both wrap variants, one bit is flipped in each byte of the UKM, the encrypted key and the
// MAC in turn. Every such record must be refused with INVALID_KEY and must leave a zeroed output.
TEST(KeyWrap, TamperedRecordsAreRefused) {
    auto ctx = makeContext();
    std::mt19937 rng(43);
    const Bytes kek = randomBytes(32, rng);
    const Bytes key = randomBytes(32, rng);
    const Bytes ukm = randomBytes(8, rng);
    for (const bool cryptopro : {false, true}) {
        tv_crypt_wrapped_key w{};
        ASSERT_EQ(cryptopro ? tv_crypt_key_wrap_cryptopro(ctx.get(), 17, kek.data(), 32, key.data(),
                                                          32, ukm.data(), 8, &w)
                            : tv_crypt_key_wrap(ctx.get(), 17, kek.data(), 32, key.data(), 32,
                                                ukm.data(), 8, &w),
                  TV_CRYPT_OK);
        // Bytes tampered per field, in the order of f: 8 of UKM (the length wrapped with), 32 of
        // encrypted key, 4 of MAC.
        const size_t sizes[] = {8, 32, 4};
        for (int f = 0; f < 3; ++f) {
            for (size_t i = 0; i < sizes[f]; ++i) {
                tv_crypt_wrapped_key bad = w;
                uint8_t* field = f == 0 ? bad.ukm : f == 1 ? bad.encrypted_key : bad.mac;
                // Byte i gets bit i % 8 flipped; for example, byte 10 is XORed with 0x04. Every
                // bit position is hit in the larger fields.
                field[i] ^= uint8_t(1u << (i % 8));
                uint8_t out[32];
                // The 0xAA fill lets the check below show that the unwrap wrote zeros, not that it
                // left the buffer alone.
                std::memset(out, 0xAA, sizeof out);
                const int rc =
                    cryptopro ? tv_crypt_key_unwrap_cryptopro(ctx.get(), 17, kek.data(), 32, &bad,
                                                              out, 32)
                              : tv_crypt_key_unwrap(ctx.get(), 17, kek.data(), 32, &bad, out, 32);
                EXPECT_EQ(rc, TV_CRYPT_ERR_INVALID_KEY) << "field " << f << " byte " << i;
                // 64 '0' hex digits are 32 zero bytes.
                EXPECT_EQ(toHex(out, 32), std::string(64, '0'));
            }
        }
    }
}

// Each call breaks one input of an otherwise good call (algorithm 16, 32-byte KEK and key, 8-byte
// UKM) and expects the matching error.
TEST(KeyWrap, LengthsAndArguments) {
    auto ctx = makeContext();
    const Bytes k(32, 1);
    const Bytes ukm(17, 2);
    tv_crypt_wrapped_key w{};
    EXPECT_EQ(tv_crypt_key_wrap(ctx.get(), 32, k.data(), 32, k.data(), 32, ukm.data(), 8, &w),
              TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
    // Plain wrap refuses a UKM of 7 bytes and one of 17, while 8, 12 and 16 pass in the first
    // test.
    EXPECT_EQ(tv_crypt_key_wrap(ctx.get(), 16, k.data(), 32, k.data(), 32, ukm.data(), 7, &w),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_key_wrap(ctx.get(), 16, k.data(), 32, k.data(), 32, ukm.data(), 17, &w),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_key_wrap(ctx.get(), 16, k.data(), 31, k.data(), 32, ukm.data(), 8, &w),
              TV_CRYPT_ERR_INVALID_LENGTH);
    // A null key is an argument error, kept apart from the length errors.
    EXPECT_EQ(tv_crypt_key_wrap(ctx.get(), 16, k.data(), 32, nullptr, 32, ukm.data(), 8, &w),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    // The CryptoPro wrap refuses a 9-byte UKM that plain wrap takes.
    EXPECT_EQ(
        tv_crypt_key_wrap_cryptopro(ctx.get(), 16, k.data(), 32, k.data(), 32, ukm.data(), 9, &w),
        TV_CRYPT_ERR_INVALID_LENGTH);
    // On a context from makeContext(false), plain wrap must report RNG_NOT_SET rather than wrap.
    auto noRng = makeContext(false);
    EXPECT_EQ(tv_crypt_key_wrap(noRng.get(), 16, k.data(), 32, k.data(), 32, ukm.data(), 8, &w),
              TV_CRYPT_ERR_RNG_NOT_SET);

    // A record's own UKM length is checked before it is used.
    ASSERT_EQ(tv_crypt_key_wrap(ctx.get(), 16, k.data(), 32, k.data(), 32, ukm.data(), 8, &w),
              TV_CRYPT_OK);
    uint8_t out[32];
    // Each stored length, from zero to the largest uint32_t, must be refused by both unwraps with
    // INVALID_LENGTH, although the rest is a good record.
    for (const uint32_t bad : {0u, 7u, 17u, 0xFFFFFFFFu}) {
        tv_crypt_wrapped_key b = w;
        b.ukm_length = bad;
        EXPECT_EQ(tv_crypt_key_unwrap(ctx.get(), 16, k.data(), 32, &b, out, 32),
                  TV_CRYPT_ERR_INVALID_LENGTH);
        EXPECT_EQ(tv_crypt_key_unwrap_cryptopro(ctx.get(), 16, k.data(), 32, &b, out, 32),
                  TV_CRYPT_ERR_INVALID_LENGTH);
    }
    // An output of 31 bytes is refused even for a valid record.
    EXPECT_EQ(tv_crypt_key_unwrap(ctx.get(), 16, k.data(), 32, &w, out, 31),
              TV_CRYPT_ERR_INVALID_LENGTH);
}

namespace {
// Budget for failingMalloc. -1 means unlimited, and 0 makes the next call return nullptr. A
// positive count lets that many through first: 2 allows two mallocs, then fails the third and
// every later one.
int g_allocationsLeft = -1;
void* failingMalloc(size_t size) {
    if (g_allocationsLeft == 0) {
        return nullptr;
    }
    if (g_allocationsLeft > 0) {
        --g_allocationsLeft;
    }
    return std::malloc(size);
}
}  // namespace

// Whatever fails inside, the wrap never reports success with a record that does not unwrap.
TEST(KeyWrap, FailuresAreNeverReportedAsSuccess) {
    tv_crypt_callbacks cb{systemRng, nullptr, failingMalloc, std::free};
    tv_crypt_ctx* raw = nullptr;
    // Unlimited while the context is made, so only the wrap meets failures.
    g_allocationsLeft = -1;
    ASSERT_EQ(tv_crypt_ctx_new(&cb, &raw), TV_CRYPT_OK);
    CtxPtr ctx(raw);
    const Bytes kek(32, 5);
    const Bytes key(32, 6);
    const Bytes ukm(8, 7);
    // left = 0 fails the wrap's first allocation, left = 1 its second, and so on. A wrap needing
    // no more than left allocations simply succeeds.
    for (int left = 0; left < 8; ++left) {
        g_allocationsLeft = left;
        tv_crypt_wrapped_key w{};
        const int rc = tv_crypt_key_wrap_cryptopro(ctx.get(), 16, kek.data(), 32, key.data(), 32,
                                                   ukm.data(), 8, &w);
        // Restored before the unwrap, so checking a reported success cannot fail for memory.
        g_allocationsLeft = -1;
        if (rc != TV_CRYPT_OK) {
            EXPECT_EQ(rc, TV_CRYPT_ERR_NO_MEMORY);
            continue;
        }
        uint8_t out[32];
        ASSERT_EQ(tv_crypt_key_unwrap_cryptopro(ctx.get(), 16, kek.data(), 32, &w, out, 32),
                  TV_CRYPT_OK);
        EXPECT_EQ(Bytes(out, out + 32), key);
    }
}

// Compares tv_crypt_kexp15 with gnutlsKexp15 for Magma and Kuznyechik, four random rounds each.
// Each result is round-tripped through tv_crypt_kimp15, then every byte is tampered with.
TEST(KeyExport, AgreesWithGnutlsComposition) {
    ASSERT_EQ(gnutls_global_init(), 0);
    auto ctx = makeContext();
    std::mt19937 rng(47);
    for (const int alg : {TV_CRYPT_CIPHER_MAGMA, TV_CRYPT_CIPHER_KUZNYECHIK}) {
        // n is the block size. The IV is half a block, and the export is the 32-byte key plus one
        // block of tag.
        const size_t n = alg == TV_CRYPT_CIPHER_MAGMA ? 8 : 16;
        for (int round = 0; round < 4; ++round) {
            const Bytes macKey = randomBytes(32, rng);
            const Bytes encKey = randomBytes(32, rng);
            const Bytes key = randomBytes(32, rng);
            const Bytes iv = randomBytes(n / 2, rng);
            Bytes out(48);
            // 48 bytes fits either algorithm. length goes in as the buffer size and comes back as
            // the bytes written; out is then trimmed to it.
            size_t length = out.size();
            ASSERT_EQ(tv_crypt_kexp15(ctx.get(), alg, macKey.data(), 32, encKey.data(), 32,
                                      key.data(), 32, iv.data(), iv.size(), out.data(), &length),
                      TV_CRYPT_OK);
            ASSERT_EQ(length, 32 + n);
            out.resize(length);
            EXPECT_EQ(toHex(out), toHex(gnutlsKexp15(alg, macKey, encKey, key, iv)));
            uint8_t back[32];
            ASSERT_EQ(tv_crypt_kimp15(ctx.get(), alg, macKey.data(), 32, encKey.data(), 32,
                                      out.data(), out.size(), iv.data(), iv.size(), back, 32),
                      TV_CRYPT_OK);
            EXPECT_EQ(toHex(back, 32), toHex(key));
            // Every changed byte is refused and leaves the output alone.
            for (size_t i = 0; i < out.size(); ++i) {
                Bytes bad = out;
                bad[i] ^= 0x01;
                uint8_t untouched[32];
                std::memset(untouched, 0x3C, sizeof untouched);
                EXPECT_EQ(
                    tv_crypt_kimp15(ctx.get(), alg, macKey.data(), 32, encKey.data(), 32,
                                    bad.data(), bad.size(), iv.data(), iv.size(), untouched, 32),
                    TV_CRYPT_ERR_INVALID_KEY);
                EXPECT_EQ(toHex(untouched, 32), toHex(Bytes(32, 0x3C)));
            }
        }
    }
    gnutls_global_deinit();
}

// kexp15's size rule: a null output asks for the size, and a short buffer fails but reports the
// size needed. kimp15 takes exactly that size.
TEST(KeyExport, LengthConventionAndArguments) {
    auto ctx = makeContext();
    const Bytes k(32, 9);
    const Bytes iv(8, 1);
    size_t length = 0;
    // A null output returns OK with length set to the 48 bytes this algorithm writes for a 32-byte
    // key and an 8-byte IV.
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 48, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8,
                              nullptr, &length),
              TV_CRYPT_OK);
    EXPECT_EQ(length, 48u);
    uint8_t out[48];
    // One byte short is refused, and length is still set to the needed 48, so the caller can
    // retry.
    length = 47;
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 48, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8,
                              out, &length),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(length, 48u);
    length = 48;
    // Algorithm 16 is taken by key wrap above but not by kexp15.
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 16, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8,
                              out, &length),
              TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
    // Algorithm 32 with an 8-byte IV is a length error, not an unsupported algorithm.
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 32, k.data(), 32, k.data(), 32, k.data(), 32, iv.data(), 8,
                              out, &length),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 48, k.data(), 32, k.data(), 32, k.data(), 31, iv.data(), 8,
                              out, &length),
              TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(tv_crypt_kexp15(ctx.get(), 48, k.data(), 32, k.data(), 32, nullptr, 32, iv.data(), 8,
                              out, &length),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    uint8_t back[32];
    // kimp15 wants exactly 48 input bytes here: 47 and 49 are both refused, as is a 31-byte
    // output.
    EXPECT_EQ(
        tv_crypt_kimp15(ctx.get(), 48, k.data(), 32, k.data(), 32, out, 47, iv.data(), 8, back, 32),
        TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(
        tv_crypt_kimp15(ctx.get(), 48, k.data(), 32, k.data(), 32, out, 49, iv.data(), 8, back, 32),
        TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(
        tv_crypt_kimp15(ctx.get(), 48, k.data(), 32, k.data(), 32, out, 48, iv.data(), 8, back, 31),
        TV_CRYPT_ERR_INVALID_LENGTH);
}
