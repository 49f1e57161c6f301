// Engine digests and MAC digests through EVP, checked against GnuTLS and libgcrypt (MACs) and fixed
// vectors.
#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/mac_key.h"
#include "engine_test_support.h"
#include "tv/hex.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using tvtest::Bytes;

// Fixture for the digest and MAC tests: one engine per test, plus m_ctx holding the current digest
// context so TearDown can free it before stopping the engine.
class EngineDigests : public ::testing::Test {
protected:
    void SetUp() override { tvtest::startEngine(&m_engine, true); }
    void TearDown() override {
        m_ctx.reset();  // contexts hold engine references
        tvtest::stopEngine(m_engine, true);
    }
    // Replaces m_ctx with a new context, which frees the previous one. It then initialises the
    // engine's digest for nid and sets a 32-byte MAC key through EVP_MD_CTRL_ALG_CTRL. The
    // returned pointer stays valid until the next call or TearDown.
    EVP_MD_CTX* macContext(int nid, const Bytes& key) {
        m_ctx.reset(EVP_MD_CTX_new());
        EVP_MD_CTX* ctx = m_ctx.get();
        EXPECT_EQ(EVP_DigestInit_ex(ctx, ENGINE_get_digest(m_engine, nid), m_engine), 1);
        // The length passed is always 32, matching the keys the tests build. The const_cast is
        // there because the ctrl takes a non-const pointer.
        EXPECT_EQ(EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_ALG_CTRL, 32, const_cast<uint8_t*>(key.data())),
                  1);
        return ctx;
    }
    ENGINE* m_engine = nullptr;
    openssl::EvpMdCtxPtr m_ctx{nullptr};
};

using tvtest::lastErrorIs;

// GnuTLS's one-shot MAC, with the output sized by gnutls_hmac_get_len for the algorithm.
Bytes gnutlsMac(gnutls_mac_algorithm_t alg, const Bytes& key, const Bytes& data) {
    Bytes out(gnutls_hmac_get_len(alg));
    EXPECT_EQ(gnutls_hmac_fast(alg, key.data(), key.size(), data.data(), data.size(), out.data()),
              0);
    return out;
}

// Byte i is seed + 7i modulo 256, so pattern(3, 11) is 11, 18, 25. This gives deterministic data
// without a random generator.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// Each of the engine's MACs, over several lengths and fed in two updates, must equal GnuTLS's MAC
// with the same key.
TEST_F(EngineDigests, MacsEqualGnutls) {
    struct Case {
        int nid;
        gnutls_mac_algorithm_t alg;
    };
    const Case cases[] = {{NID_gost_mac_12, GNUTLS_MAC_GOST28147_TC26Z_IMIT},
                          {NID_magma_mac, GNUTLS_MAC_MAGMA_OMAC},
                          {NID_kuznyechik_mac, GNUTLS_MAC_KUZNYECHIK_OMAC}};
    const Bytes key = pattern(32, 3);
    // Lengths around block boundaries and past the 1 KiB key-meshing period.
    for (const Case& c : cases) {
        for (size_t n : {1, 8, 15, 16, 17, 64, 1024, 1029, 3000}) {
            const Bytes data = pattern(n, 11);
            EVP_MD_CTX* ctx = macContext(c.nid, key);
            // Split update: first byte, then the rest.
            ASSERT_EQ(EVP_DigestUpdate(ctx, data.data(), 1), 1);
            // Every length is at least 1, so n - 1 cannot wrap.
            ASSERT_EQ(EVP_DigestUpdate(ctx, data.data() + 1, n - 1), 1);
            // The buffer is sized from the context, then cut to the length the final call reports.
            Bytes mac(EVP_MD_CTX_size(ctx));
            unsigned int len = 0;
            ASSERT_EQ(EVP_DigestFinal_ex(ctx, mac.data(), &len), 1);
            mac.resize(len);
            EXPECT_EQ(mac, gnutlsMac(c.alg, key, data)) << OBJ_nid2sn(c.nid) << " n=" << n;
        }
    }
}

// The GOST 28147-89 MAC's parameter set option: each set the engine computes with gives
// libgcrypt's IMIT with that S-box (the test set, which has no key meshing, past 1 KiB too); a
// name that is no such set is refused when given.
TEST_F(EngineDigests, MacParamsetOption) {
    // Initialises libgcrypt before its MAC API is used.
    gcry_check_version(nullptr);
    const Bytes key = pattern(32, 6);
    const std::pair<const char*, size_t> sets[] = {
        {"1.2.643.2.2.31.1", 37},  {"1.2.643.2.2.31.2", 37},    {"1.2.643.2.2.31.3", 37},
        {"1.2.643.2.2.31.4", 37},  {"1.2.643.7.1.2.5.1.1", 37}, {"1.2.643.2.2.31.0", 37},
        {"1.2.643.2.2.31.0", 2000}};
    for (const auto& [set, size] : sets) {
        SCOPED_TRACE(std::string(set) + ", " + std::to_string(size) + " bytes");
        const Bytes data = pattern(size, 8);
        // The paramset option goes through MAC key generation. The key and set are given to
        // keygen, and the resulting key carries both into DigestSignInit.
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, m_engine));
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_ctrl(ctx.get(), -1, EVP_PKEY_OP_KEYGEN, EVP_PKEY_CTRL_SET_MAC_KEY,
                                    32, const_cast<uint8_t*>(key.data())),
                  1);
        // The set is named by an OID string, the same string libgcrypt takes below to choose its
        // S-box.
        ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", set), 1);
        EVP_PKEY* made = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
        openssl::EvpPkeyPtr pkey(made);
        m_ctx.reset(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestSignInit(m_ctx.get(), nullptr,
                                     ENGINE_get_digest(m_engine, NID_id_Gost28147_89_MAC), m_engine,
                                     pkey.get()),
                  1);
        // Four-byte buffers on both sides: the engine signs into 4 bytes and libgcrypt reads 4.
        Bytes ours(4);
        size_t length = ours.size();
        ASSERT_EQ(EVP_DigestSign(m_ctx.get(), ours.data(), &length, data.data(), data.size()), 1);
        gcry_mac_hd_t h = nullptr;
        ASSERT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
        // GCRYCTL_SET_SBOX takes the same OID string, so both sides use the same S-box.
        ASSERT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(set), 0), 0u);
        ASSERT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_mac_write(h, data.data(), data.size()), 0u);
        Bytes theirs(4);
        size_t theirLength = theirs.size();
        ASSERT_EQ(gcry_mac_read(h, theirs.data(), &theirLength), 0u);
        gcry_mac_close(h);
        EXPECT_EQ(ours, theirs);
    }
    // Each bad name must be refused by ctrl_str with a return of 0 or less, and with
    // gost_invalid_mac_params in the queue.
    for (const char* bad : {"sha256", "1.2.643.2.2.35.1", "1.2.643.2.2.30.0"}) {
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(NID_id_Gost28147_89_MAC, m_engine));
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
        ERR_clear_error();
        EXPECT_LE(EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", bad), 0) << bad;
        EXPECT_TRUE(tvtest::gostErrorQueued(tveng::gost_invalid_mac_params)) << bad;
    }
}

// The MAC key is given as a MacKeyRecord rather than raw bytes, and the context is copied halfway.
// Both source and copy must end at GnuTLS's MAC of all 100 bytes.
TEST_F(EngineDigests, MacKeyRecordAndCopy) {
    const Bytes key = pattern(32, 5);
    const Bytes data = pattern(100, 9);
    // The first field is 0 and the key is copied into record.key. The ctrl below passes the whole
    // record with length 0 rather than 32.
    tveng::MacKeyRecord record{0, {}};
    std::copy(key.begin(), key.end(), record.key);
    m_ctx.reset(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(m_ctx.get(), ENGINE_get_digest(m_engine, NID_magma_mac), m_engine),
              1);
    ASSERT_EQ(EVP_MD_CTX_ctrl(m_ctx.get(), EVP_MD_CTRL_ALG_CTRL, 0, &record), 1);
    ASSERT_EQ(EVP_DigestUpdate(m_ctx.get(), data.data(), 50), 1);
    openssl::EvpMdCtxPtr copy(EVP_MD_CTX_new());
    // The copy is made after 50 bytes. The source finishes first, so the copy's result must not
    // depend on it.
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), m_ctx.get()), 1);
    for (EVP_MD_CTX* ctx : {m_ctx.get(), copy.get()}) {
        ASSERT_EQ(EVP_DigestUpdate(ctx, data.data() + 50, 50), 1);
        Bytes mac(8);
        ASSERT_EQ(EVP_DigestFinal_ex(ctx, mac.data(), nullptr), 1);
        EXPECT_EQ(mac, gnutlsMac(GNUTLS_MAC_MAGMA_OMAC, key, data));
    }
}

// XOF_LEN sets a shorter Magma MAC, reads it back, and limits what the final call writes. Lengths
// a MAC cannot give are refused.
TEST_F(EngineDigests, MacLengthControl) {
    const Bytes key = pattern(32, 1);
    const Bytes data = pattern(40, 2);
    EVP_MD_CTX* ctx = macContext(NID_magma_mac, key);
    // With a length and no pointer, the ctrl sets the MAC length to 4; with 0 and a pointer, it
    // reads the length back.
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_XOF_LEN, 4, nullptr), 1);
    int size = 0;
    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_XOF_LEN, 0, &size), 1);
    EXPECT_EQ(size, 4);
    ASSERT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
    Bytes mac(8, 0xEE);
    // Only 4 bytes are written. They equal the first 4 bytes of the full 8-byte GnuTLS MAC, and
    // byte 4 keeps its 0xEE.
    ASSERT_EQ(EVP_DigestFinalXOF(ctx, mac.data(), 4), 1);
    const Bytes full = gnutlsMac(GNUTLS_MAC_MAGMA_OMAC, key, data);
    EXPECT_EQ(Bytes(mac.begin(), mac.begin() + 4), Bytes(full.begin(), full.begin() + 4));
    EXPECT_EQ(mac[4], 0xEE);

    // Sizes the MAC cannot give are refused.
    struct Case {
        int nid;
        int length;
        int reason;
    };
    const Case refused[] = {{NID_magma_mac, 9, tveng::wrong_mac_len},
                            {NID_magma_mac, -1, tveng::wrong_mac_len},
                            {NID_kuznyechik_mac, 17, tveng::wrong_mac_len},
                            {NID_gost_mac_12, 4, tveng::function_not_permitted}};
    // Each macContext call replaces the previous context, so each refusal is tested on a freshly
    // keyed one.
    for (const Case& c : refused) {
        EVP_MD_CTX* other = macContext(c.nid, key);
        ERR_clear_error();
        // Magma's MAC cannot exceed 8 bytes and Kuznyechik's cannot exceed 16, and a negative
        // length is refused. The GOST 28147-89 MAC refuses even a length of 4, with
        // function_not_permitted.
        EXPECT_LE(EVP_MD_CTX_ctrl(other, EVP_MD_CTRL_XOF_LEN, c.length, nullptr), 0);
        EXPECT_TRUE(lastErrorIs(c.reason)) << OBJ_nid2sn(c.nid) << " " << c.length;
    }
}

// Data before a key is refused with mac_key_not_set, and a 16-byte key with invalid_mac_key_size.
// Clearing the queue before each call keeps stale entries from satisfying lastErrorIs.
TEST_F(EngineDigests, MacRefusals) {
    m_ctx.reset(EVP_MD_CTX_new());
    ASSERT_EQ(
        EVP_DigestInit_ex(m_ctx.get(), ENGINE_get_digest(m_engine, NID_kuznyechik_mac), m_engine),
        1);
    const uint8_t byte = 0;
    ERR_clear_error();
    EXPECT_EQ(EVP_DigestUpdate(m_ctx.get(), &byte, 1), 0);
    EXPECT_TRUE(lastErrorIs(tveng::mac_key_not_set));
    uint8_t key[16] = {};
    ERR_clear_error();
    EXPECT_EQ(EVP_MD_CTX_ctrl(m_ctx.get(), EVP_MD_CTRL_ALG_CTRL, 16, key), 0);
    EXPECT_TRUE(lastErrorIs(tveng::invalid_mac_key_size));
}

// A keyed MAC context moved to another digest, after its final or straight away, serves that
// digest: the Streebog-256 vector M1, or the other MAC as GnuTLS computes it.
TEST_F(EngineDigests, ReusedMacContextServesAnotherDigest) {
    const Bytes key = pattern(32, 4);
    // A 63-byte message, with its expected Streebog-256 digest given as hex below.
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    const Bytes message(m1.begin(), m1.end());
    long length = 0;
    // OPENSSL_hexstr2buf allocates the digest bytes and sets length; the deleter frees them with
    // OPENSSL_free.
    std::unique_ptr<unsigned char, void (*)(void*)> m1Digest(
        OPENSSL_hexstr2buf("9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500",
                           &length),
        [](void* p) { OPENSSL_free(p); });
    const Bytes streebogM1(m1Digest.get(), m1Digest.get() + length);
    for (const int mac :
         {NID_gost_mac_12, NID_id_Gost28147_89_MAC, NID_magma_mac, NID_kuznyechik_mac}) {
        // The other MAC is Kuznyechik's when the first is Magma's, and Magma's for every other
        // MAC.
        const int otherMac = mac == NID_magma_mac ? NID_kuznyechik_mac : NID_magma_mac;
        const gnutls_mac_algorithm_t otherAlg =
            otherMac == NID_magma_mac ? GNUTLS_MAC_MAGMA_OMAC : GNUTLS_MAC_KUZNYECHIK_OMAC;
        // With finished false the context is re-initialised while the MAC is still open. The next
        // digest must be right either way.
        for (const bool finished : {true, false}) {
            for (const int next : {NID_id_GostR3411_2012_256, otherMac}) {
                SCOPED_TRACE(std::string(OBJ_nid2sn(mac)) + " then " + OBJ_nid2sn(next) +
                             (finished ? " after the final" : " without a final"));
                EVP_MD_CTX* ctx = macContext(mac, key);
                ASSERT_EQ(EVP_DigestUpdate(ctx, message.data(), message.size()), 1);
                uint8_t out[64];
                unsigned int size = 0;
                if (finished) {
                    ASSERT_EQ(EVP_DigestFinal_ex(ctx, out, &size), 1);
                }
                ASSERT_EQ(EVP_DigestInit_ex(ctx, ENGINE_get_digest(m_engine, next), m_engine), 1);
                // Only a MAC is keyed again; Streebog takes no key.
                if (next == otherMac) {
                    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_ALG_CTRL, 32,
                                              const_cast<uint8_t*>(key.data())),
                              1);
                }
                ASSERT_EQ(EVP_DigestUpdate(ctx, message.data(), message.size()), 1);
                ASSERT_EQ(EVP_DigestFinal_ex(ctx, out, &size), 1);
                const Bytes expected =
                    next == otherMac ? gnutlsMac(otherAlg, key, message) : streebogM1;
                EXPECT_EQ(Bytes(out, out + size), expected);
            }
        }
    }
}

// A context its caller flagged EVP_MD_CTX_FLAG_NO_INIT gets no data from OpenSSL: the steps refuse
// instead of crashing.
TEST_F(EngineDigests, ContextWithoutDataRefusesTheSteps) {
    // One hash and two MACs are each initialised with EVP_MD_CTX_FLAG_NO_INIT, then their update
    // and final are called straight through the engine's callbacks.
    for (const int nid : {NID_id_GostR3411_2012_256, NID_gost_mac_12, NID_magma_mac}) {
        m_ctx.reset(EVP_MD_CTX_new());
        EVP_MD_CTX* ctx = m_ctx.get();
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
        ASSERT_EQ(EVP_DigestInit_ex(ctx, ENGINE_get_digest(m_engine, nid), m_engine), 1);
        // OpenSSL's own steps would not reach the engine (or, at the final, wipe the missing
        // data after it): call the engine's callbacks.
        const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
        const uint8_t data[16] = {};
        uint8_t out[64];
        ERR_clear_error();
        // Both callbacks must return 0 and leave wrong_context as the last error.
        EXPECT_EQ(EVP_MD_meth_get_update(md)(ctx, data, sizeof data), 0) << OBJ_nid2sn(nid);
        EXPECT_TRUE(lastErrorIs(tveng::wrong_context)) << OBJ_nid2sn(nid);
        ERR_clear_error();
        EXPECT_EQ(EVP_MD_meth_get_final(md)(ctx, out), 0) << OBJ_nid2sn(nid);
        EXPECT_TRUE(lastErrorIs(tveng::wrong_context)) << OBJ_nid2sn(nid);
    }
}

// The MICALG ctrl names the Streebog digests for S/MIME, both through a context and without one.
TEST_F(EngineDigests, MicalgControl) {
    struct Case {
        int nid;
        const char* micalg;
    };
    const Case cases[] = {{NID_id_GostR3411_2012_256, "gostr3411-2012-256"},
                          {NID_id_GostR3411_2012_512, "gostr3411-2012-512"}};
    for (const Case& c : cases) {
        openssl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
        ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(c.nid), nullptr), 1);
        char* name = nullptr;
        // The ctrl allocates the name and stores it in name; the caller frees it with
        // OPENSSL_free.
        ASSERT_EQ(EVP_MD_CTX_ctrl(ctx.get(), EVP_MD_CTRL_MICALG, 0, &name), 1);
        EXPECT_STREQ(name, c.micalg);
        OPENSSL_free(name);
        // The S/MIME writer asks without a context.
        name = nullptr;
        ASSERT_EQ(
            EVP_MD_meth_get_ctrl(EVP_get_digestbynid(c.nid))(nullptr, EVP_MD_CTRL_MICALG, 0, &name),
            1);
        EXPECT_STREQ(name, c.micalg);
        OPENSSL_free(name);
    }
    // The engine's GOST R 34.11-94 digest has no ctrl callback at all.
    EXPECT_EQ(EVP_MD_meth_get_ctrl(ENGINE_get_digest(m_engine, NID_id_GostR3411_94)), nullptr);
}

// The copy is made after "ab". The source then takes "zz" and the copy takes "c", so the copy
// gives Streebog-256 of "abc" only if the two contexts share no state.
TEST_F(EngineDigests, CopiedDigestContinuesIndependently) {
    // Streebog-256 of "abc" (GnuTLS/rhash agree on it).
    const std::string abc = "4e2919cf137ed41ec4fb6270c61826cc4fffb660341e0af3688cd0626d23b481";
    openssl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestInit_ex(ctx.get(), EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr),
              1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "ab", 2), 1);
    openssl::EvpMdCtxPtr copy(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy.get(), ctx.get()), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx.get(), "zz", 2), 1);
    ASSERT_EQ(EVP_DigestUpdate(copy.get(), "c", 1), 1);
    uint8_t out[32];
    ASSERT_EQ(EVP_DigestFinal_ex(copy.get(), out, nullptr), 1);
    // The digest is hex-encoded and compared with the fixed string.
    EXPECT_EQ(tv::hex::encode(out), abc);
}

}  // namespace
