// Engine ciphers through EVP against outside peers (libgcrypt, GnuTLS): every mode in uneven
// update pieces across the meshing and ACPKM boundaries, key meshing off, TLSTREE record keys,
// ASN.1 parameters, the CTR-ACPKM-OMAC tag, context copies and the cipher names.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "cipher_oracle.h"
#include "crypter/crypter.h"
#include "engine_test_support.h"
#include "gost-common/gost_asn1.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using tvoracle::Bytes;

// TLSTREE level masks for Kuznyechik. referenceTlstree seeds level i+1 with seq &
// kKuznyechikMasks[i], so a level key changes only when a bit kept by its mask changes. The last
// mask clears the low 6 bits, so sequences 0x100000040 through 0x10000007F share one record key.
const uint64_t kKuznyechikMasks[3] = {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFF80000ull,
                                      0xFFFFFFFFFFFFFFC0ull};
// The Magma masks keep fewer bits at each level. The last one clears the low 12 bits, so 4096
// consecutive sequences share a record key.
const uint64_t kMagmaMasks[3] = {0xFFFFFFC000000000ull, 0xFFFFFFFFFE000000ull,
                                 0xFFFFFFFFFFFFF000ull};

using tvtest::lastErrorIs;

// Whether the error queue holds the engine reason (OpenSSL may add its own behind it).
bool queueHas(int reason) {
    return tvtest::errorQueued(ERR_TVENG_library_code(), reason);
}

// Fills n bytes with the low byte of each mt19937 draw. A fixed seed per test therefore gives the
// same keys, IVs and data on every run.
Bytes randomBytes(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

// HMAC-Streebog-256 from libgcrypt: KDF_GOSTR3411_2012_256 and KDF_TREE blocks.
Bytes gcryptHmac(const Bytes& key, const Bytes& message) {
    // Brings the peer libraries up before libgcrypt is used. Only the open is asserted, and the
    // output is always the 32-byte HMAC-Streebog-256 length.
    tvoracle::initPeers();
    gcry_mac_hd_t h = nullptr;
    EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_HMAC_STRIBOG256, 0, nullptr), 0u);
    gcry_mac_setkey(h, key.data(), key.size());
    gcry_mac_write(h, message.data(), message.size());
    Bytes out(32);
    size_t length = out.size();
    gcry_mac_read(h, out.data(), &length);
    gcry_mac_close(h);
    return out;
}

// KDF_TREE block i (R = 1) of label || 0 || seed for the output length in bits.
Bytes kdfBlock(const Bytes& key, uint8_t i, const std::string& label, const Bytes& seed,
               uint16_t bits) {
    // The message is i, the label bytes, a zero byte, the seed, then the length L in big-endian
    // order using as few bytes as it needs. For example, 256 bits gives 0x01 0x00, 512 gives 0x02
    // 0x00, and any length up to 255 takes a single byte.
    Bytes message{i};
    message.insert(message.end(), label.begin(), label.end());
    message.push_back(0);
    message.insert(message.end(), seed.begin(), seed.end());
    if (bits > 0xff) {
        message.push_back(static_cast<uint8_t>(bits >> 8));
    }
    message.push_back(static_cast<uint8_t>(bits));
    return gcryptHmac(key, message);
}

// Walks three levels down from the root key. Each level's key is one 256-bit KDF_TREE block of the
// previous level's key, with label "level1", "level2" or "level3" and the masked sequence as an
// 8-byte big-endian seed. The level-3 key is the record key the engine must derive for seq.
Bytes referenceTlstree(const Bytes& root, const uint64_t masks[3], uint64_t seq) {
    Bytes k = root;
    for (int level = 0; level < 3; ++level) {
        // Bits outside the level's mask are dropped, so neighbouring sequences give the same seed
        // at the coarser levels.
        const uint64_t part = seq & masks[level];
        Bytes s(8);
        for (int i = 0; i < 8; ++i) {
            s[i] = static_cast<uint8_t>(part >> (56 - 8 * i));
        }
        k = kdfBlock(k, 1, "level" + std::to_string(level + 1), s, 256);
    }
    return k;
}

// Encodes v most significant byte first, so bigEndian(77) is seven zero bytes followed by 0x4D.
// The TLSTREE ctrl takes its sequence number in this form.
Bytes bigEndian(uint64_t v) {
    Bytes s(8);
    for (int i = 0; i < 8; ++i) {
        s[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
    return s;
}

// Adds s to the IV read as a big-endian integer. The loop starts at the last byte and carries
// upward, so an IV ending in 0xFF plus 1 ends in 0x00 with the byte before it raised by one. Bytes
// of s beyond the IV length and any carry out of the first byte are dropped, so a 4-byte Magma IV
// takes only the low 32 bits of s.
Bytes addToIv(const Bytes& iv, uint64_t s) {
    Bytes out = iv;
    unsigned carry = 0;
    for (size_t i = out.size(); i-- > 0;) {
        const unsigned sum = out[i] + static_cast<unsigned>(s & 0xff) + carry;
        out[i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
        s >>= 8;
    }
    return out;
}

// Fixture for the cipher tests: the engine is started before each test and stopped after it, and
// the helpers below build and drive contexts on it.
class EngineCiphers : public ::testing::Test {
protected:
    void SetUp() override { tvtest::startEngine(&m_engine, true); }
    void TearDown() override { tvtest::stopEngine(m_engine, true); }

    static openssl::EvpCipherCtxPtr newCtx() {
        return openssl::EvpCipherCtxPtr(EVP_CIPHER_CTX_new());
    }

    // A context keyed for `name`; `setup` runs between choosing the cipher and keying.
    openssl::EvpCipherCtxPtr start(const std::string& name, const Bytes& key, const Bytes& iv,
                                   bool encrypt,
                                   const std::function<void(EVP_CIPHER_CTX*)>& setup = {}) {
        // The first init only picks the cipher and direction, and the key and IV come in the
        // second init. This lets setup send ctrls, such as turning key meshing off or loading
        // ASN.1 parameters, to a context whose cipher is chosen but not yet keyed.
        openssl::EvpCipherCtxPtr ctx = newCtx();
        const EVP_CIPHER* cipher = EVP_get_cipherbyname(name.c_str());
        EXPECT_NE(cipher, nullptr) << name;
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt), 1);
        // Padding is off so the block modes give exactly the input length, as the peers' output
        // does. Inputs for ECB and CBC must therefore be whole blocks.
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        if (setup) {
            setup(ctx.get());
        }
        // An empty IV is passed as nullptr, which is what the ECB ciphers, having no IV, receive.
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(),
                                    iv.empty() ? nullptr : iv.data(), encrypt),
                  1);
        return ctx;
    }

    // Updates in uneven pieces (1, 7, 13, 250, 1000, 3, ...), then the final call.
    static Bytes run(EVP_CIPHER_CTX* ctx, const Bytes& data, bool final = true) {
        // The pieces repeat every six updates, 1274 bytes per cycle, so updates start and end at
        // uneven offsets and cross block, meshing and ACPKM section boundaries in the middle of
        // calls. For 17 bytes the updates are 1, 7 and then 9, because the third piece is clipped
        // to what is left.
        static const size_t kPieces[] = {1, 7, 13, 250, 1000, 3};
        // The 32 spare bytes give the final call room for anything it writes. The result is then
        // cut to the bytes actually written.
        Bytes out(data.size() + 32);
        int total = 0;
        size_t at = 0;
        for (size_t p = 0; at < data.size(); ++p) {
            const size_t n = std::min(kPieces[p % 6], data.size() - at);
            int written = 0;
            EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + total, &written, data.data() + at,
                                       static_cast<int>(n)),
                      1);
            total += written;
            at += n;
        }
        // With final false the context stays open, so the caller can copy it or continue it. A
        // decrypting OMAC context can then have its tag judged by a separate call.
        if (final) {
            int written = 0;
            EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + total, &written), 1);
            total += written;
        }
        out.resize(static_cast<size_t>(total));
        return out;
    }

    // One-shot helper: a fresh context from start, all of data through run, then the final call.
    Bytes crypt(const std::string& name, const Bytes& key, const Bytes& iv, const Bytes& data,
                bool encrypt, const std::function<void(EVP_CIPHER_CTX*)>& setup = {}) {
        openssl::EvpCipherCtxPtr ctx = start(name, key, iv, encrypt, setup);
        return run(ctx.get(), data);
    }

    ENGINE* m_engine = nullptr;
};

// For every mode, each length is rounded down to whole blocks and checked in both directions
// against the peers' reference, with the engine fed in run's uneven pieces.
TEST_F(EngineCiphers, EveryModeAgreesWithPeersInUnevenPieces) {
    struct Case {
        const char* name;
        size_t ivLength;
        size_t block;  // 1 for the stream modes
        size_t maxLength;
    };
    // ECB and CBC of GOST 28147-89 mesh too; libgcrypt meshes only CFB, so they stay below 1 KiB.
    const Case cases[] = {
        {"gost89", 8, 1, 8200},
        {"gost89-cnt", 8, 1, 8200},
        {"gost89-cnt-12", 8, 1, 8200},
        {"gost89-cbc", 8, 8, 1016},
        {"gost89-ecb", 0, 8, 1016},
        {"kuznyechik-ecb", 0, 16, 8208},
        {"kuznyechik-cbc", 16, 16, 8208},
        {"kuznyechik-ofb", 16, 1, 8200},
        {"kuznyechik-cfb", 16, 1, 8200},
        {"kuznyechik-ctr", 8, 1, 8200},
        {"kuznyechik-ctr-acpkm", 8, 1, 9000},
        {"magma-ecb", 0, 8, 8200},
        {"magma-cbc", 8, 8, 8200},
        {"magma-ofb", 8, 1, 8200},
        {"magma-cfb", 8, 1, 8200},
        {"magma-ctr", 4, 1, 8200},
        {"magma-ctr-acpkm", 4, 1, 3000},
    };
    // The lengths sit on and around 1 KiB, the key-meshing period, and reach past 4096 bytes, the
    // ACPKM section size the TLSTREE test reads as the default.
    const size_t lengths[] = {1, 17, 1023, 1024, 1025, 3001, 4097, 8200, 9000};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        const Bytes key = randomBytes(rng, 32);
        const Bytes iv = randomBytes(rng, c.ivLength);
        for (size_t length : lengths) {
            // Rounds the length down to whole blocks. For example, kuznyechik-ecb turns 17 into 16
            // and 1 into 0, and gost89-cbc turns 1023 into 1016 but skips 1024. A zero or a length
            // above the case's maximum skips that length.
            const size_t n = length / c.block * c.block;
            if (n == 0 || n > c.maxLength) {
                continue;
            }
            const Bytes data = randomBytes(rng, n);
            // The reference must produce exactly n bytes; if it does not, the test stops before
            // comparing mismatched sizes.
            const Bytes expected = tvoracle::reference(c.name, key, iv, data);
            ASSERT_EQ(expected.size(), n) << c.name;
            EXPECT_EQ(crypt(c.name, key, iv, data, true), expected) << c.name << " " << n;
            // Decrypting the reference ciphertext must return the random plaintext. This checks
            // the decrypt direction on its own rather than as a round trip through the engine
            // alone.
            EXPECT_EQ(crypt(c.name, key, iv, expected, false), data) << c.name << " " << n;
        }
    }
}

// For the four GOST 28147-89 modes that mesh, meshing must leave the first 1024 bytes unchanged
// and make the rest differ.
TEST_F(EngineCiphers, KeyMeshingDefaultsOnAndCanBeSwitchedOff) {
    std::mt19937 rng(11);
    const Bytes key = randomBytes(rng, 32);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes data = randomBytes(rng, 3000);
    // The counter-mode reference agrees with GnuTLS on meshing before it judges the engine.
    ASSERT_EQ(tvoracle::gostCnt(tvoracle::kSboxZ, key, iv, data, true),
              tvoracle::gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CNT, key, iv, data));
    // KEY_MESH with argument 0 and no pointer switches meshing off. It is applied through start's
    // setup hook, so it comes before the key.
    const auto noMeshing = [](EVP_CIPHER_CTX* ctx) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_KEY_MESH, 0, nullptr), 1);
    };
    for (const char* name : {"gost89", "gost89-cnt", "gost89-cnt-12", "gost89-cbc"}) {
        const Bytes meshed = crypt(name, key, iv, data, true);
        const Bytes plain = crypt(name, key, iv, data, true, noMeshing);
        // Meshing first acts after 1 KiB under one key, so both outputs agree up to there and must
        // differ somewhere after it.
        EXPECT_TRUE(std::equal(meshed.begin(), meshed.begin() + 1024, plain.begin())) << name;
        EXPECT_FALSE(std::equal(meshed.begin() + 1024, meshed.end(), plain.begin() + 1024)) << name;
        // Meshed CBC gets no reference comparison here, only the boundary checks above and the
        // unmeshed comparison below.
        if (std::string(name) != "gost89-cbc") {
            EXPECT_EQ(meshed, tvoracle::reference(name, key, iv, data, true)) << name;
        }
        // The reference's last argument selects meshing. The unmeshed output must match the
        // reference without it and decrypt back with meshing still off.
        EXPECT_EQ(plain, tvoracle::reference(name, key, iv, data, false)) << name;
        EXPECT_EQ(crypt(name, key, iv, plain, false, noMeshing), data) << name;
    }
}

// Drives one context through a run of records. Each TLSTREE ctrl must move it to
// referenceTlstree's record key and to the IV plus the record number, in both directions, with
// GnuTLS supplying the expected CTR-ACPKM output.
TEST_F(EngineCiphers, TlstreeCtrlGivesRecordKeyAndIv) {
    struct Case {
        const char* name;
        const uint64_t* masks;
        gnutls_cipher_algorithm_t peer;
        size_t ivLength;
    };
    const Case cases[] = {
        {"kuznyechik-ctr-acpkm", kKuznyechikMasks, GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, 8},
        {"magma-ctr-acpkm", kMagmaMasks, GNUTLS_CIPHER_MAGMA_CTR_ACPKM, 4},
    };
    struct Record {
        uint64_t seq;
        int decrement;
    };
    // Sequence 0 with decrement 1 is record 2^64 - 1 with IV - 1; later records on one context.
    const Record records[] = {{0, 1}, {5, 0}, {6, 1}, {0x100000040ull, 0}, {0x100000041ull, 1}};
    std::mt19937 rng(13);
    for (const Case& c : cases) {
        const Bytes root = randomBytes(rng, 32);
        const Bytes iv = randomBytes(rng, c.ivLength);
        for (bool encrypt : {true, false}) {
            openssl::EvpCipherCtxPtr ctx = start(c.name, root, iv, encrypt);
            for (const Record& r : records) {
                // The record number is the sequence minus the decrement, modulo 2^64. So {0, 1}
                // gives 2^64 - 1, and {0x100000041, 1} gives 0x100000040, the same record as the
                // entry before it.
                const uint64_t s = r.seq - static_cast<uint64_t>(r.decrement);
                Bytes seq = bigEndian(r.seq);
                // The ctrl argument is the decrement, and the pointer is the 8-byte big-endian
                // sequence.
                ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_TLSTREE, r.decrement, seq.data()),
                          1);
                // With s = 2^64 - 1, addToIv subtracts 1 from the IV modulo its width, since both
                // IV lengths here are at most 8 bytes.
                const Bytes recordIv = addToIv(iv, s);
                EXPECT_EQ(
                    Bytes(EVP_CIPHER_CTX_iv(ctx.get()), EVP_CIPHER_CTX_iv(ctx.get()) + c.ivLength),
                    recordIv);
                const Bytes data = randomBytes(rng, 1500);
                // The expected ciphertext is GnuTLS's CTR-ACPKM under the reference record key and
                // IV, so key derivation and IV update are judged together.
                const Bytes expected = tvoracle::gnutlsCipher(
                    c.peer, referenceTlstree(root, c.masks, s), recordIv, data);
                Bytes out(data.size());
                // Each record is one EVP_Cipher call with no final. Decryption feeds in the
                // expected ciphertext and must return the data.
                ASSERT_EQ(EVP_Cipher(ctx.get(), out.data(), encrypt ? data.data() : expected.data(),
                                     static_cast<unsigned>(data.size())),
                          1);
                EXPECT_EQ(out, encrypt ? expected : data) << c.name << " " << s;
            }
            Bytes seq = bigEndian(1);
            // After the valid records on this context, a decrement of 2 is refused, and so is a
            // missing sequence pointer.
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_TLSTREE, 2, seq.data()), 0);
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_TLSTREE, 0, nullptr), 0);
        }
    }
    // The other ctrls of these ciphers: ACPKM section only for the two ACPKM ciphers, read back
    // through the pointer; an unknown type is refused.
    const Bytes key(32, 1);
    openssl::EvpCipherCtxPtr acpkm = start("kuznyechik-ctr-acpkm", key, Bytes(8, 0), true);
    int section = 0;
    // With argument 0 and a pointer, the ctrl reads the current ACPKM section size instead of
    // setting it; 4096 is the default.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(acpkm.get(), EVP_CTRL_KEY_MESH, 0, &section), 1);
    EXPECT_EQ(section, 4096);
    // A negative section size is refused. Then 256 is accepted and read back the same way.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(acpkm.get(), EVP_CTRL_KEY_MESH, -16, nullptr), 0);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(acpkm.get(), EVP_CTRL_KEY_MESH, 256, nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(acpkm.get(), EVP_CTRL_KEY_MESH, 0, &section), 1);
    EXPECT_EQ(section, 256);
    ERR_clear_error();
    // SET_SBOX is not a ctrl of this cipher and fails with unknown_ctrl. The queue is cleared
    // first so that an older entry cannot satisfy the check.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(acpkm.get(), EVP_CTRL_SET_SBOX, 0, nullptr), 0);
    EXPECT_TRUE(queueHas(tveng::unknown_ctrl));
    openssl::EvpCipherCtxPtr ctr = start("magma-ctr", key, Bytes(4, 0), true);
    ERR_clear_error();
    // Plain magma-ctr has no ACPKM section, so setting one is refused with function_not_permitted.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctr.get(), EVP_CTRL_KEY_MESH, 512, nullptr), 0);
    EXPECT_TRUE(lastErrorIs(tveng::function_not_permitted));
}

// GOST_CIPHER_PARAMS / GOST2015_CIPHER_PARAMS as a SEQUENCE-valued ASN.1 type.
openssl::Asn1TypePtr gost89Params(const Bytes& iv, int paramNid) {
    // Fills a new GOST_CIPHER_PARAMS with the IV and the parameter-set OID for paramNid. The
    // object already in enc_param_set is freed before it is replaced.
    GOST_CIPHER_PARAMS* p = GOST_CIPHER_PARAMS_new();
    ASN1_OCTET_STRING_set(p->iv, iv.data(), static_cast<int>(iv.size()));
    ASN1_OBJECT_free(p->enc_param_set);
    p->enc_param_set = OBJ_nid2obj(paramNid);
    // i2d with a null *der allocates the DER buffer. ASN1_STRING_set0 hands that buffer to s, and
    // ASN1_TYPE_set hands s to the type, so the returned type owns all of it.
    unsigned char* der = nullptr;
    const int length = i2d_GOST_CIPHER_PARAMS(p, &der);
    GOST_CIPHER_PARAMS_free(p);
    openssl::Asn1TypePtr type(ASN1_TYPE_new());
    ASN1_STRING* s = ASN1_STRING_new();
    ASN1_STRING_set0(s, der, length);
    ASN1_TYPE_set(type.get(), V_ASN1_SEQUENCE, s);
    return type;
}

// Builds a GOST2015_CIPHER_PARAMS with only the UKM set, wrapped as a SEQUENCE the same way
// gost89Params does.
openssl::Asn1TypePtr gost2015Params(const Bytes& ukm) {
    GOST2015_CIPHER_PARAMS* p = GOST2015_CIPHER_PARAMS_new();
    ASN1_OCTET_STRING_set(p->ukm, ukm.data(), static_cast<int>(ukm.size()));
    unsigned char* der = nullptr;
    const int length = i2d_GOST2015_CIPHER_PARAMS(p, &der);
    GOST2015_CIPHER_PARAMS_free(p);
    openssl::Asn1TypePtr type(ASN1_TYPE_new());
    ASN1_STRING* s = ASN1_STRING_new();
    ASN1_STRING_set0(s, der, length);
    ASN1_TYPE_set(type.get(), V_ASN1_SEQUENCE, s);
    return type;
}

// Reads the context's IV for its cipher's IV length. The tests use it to show that a refused
// parameter set left the IV unchanged.
Bytes currentIv(EVP_CIPHER_CTX* ctx) {
    return Bytes(EVP_CIPHER_CTX_iv(ctx), EVP_CIPHER_CTX_iv(ctx) + EVP_CIPHER_CTX_iv_length(ctx));
}

// Parameters written by one context configure another one before it is keyed. Once data has
// passed, or when the parameters are malformed, they are refused with the engine's reason and the
// IV is kept.
TEST_F(EngineCiphers, Asn1ParametersCarryIvAndSboxAndAreCheckedBeforeUse) {
    std::mt19937 rng(17);
    const Bytes key = randomBytes(rng, 32);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes data = randomBytes(rng, 2000);
    // gost89-cnt writes its CryptoPro-A S-box; a gost89-cnt-12 context that reads the
    // parameters decrypts with that S-box and IV.
    openssl::EvpCipherCtxPtr enc = start("gost89-cnt", key, iv, true);
    openssl::Asn1TypePtr written(ASN1_TYPE_new());
    // The parameters are taken before any data, while the context still holds its starting IV.
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(enc.get(), written.get()), 1);
    const Bytes ciphertext = run(enc.get(), data);
    EXPECT_EQ(ciphertext, tvoracle::reference("gost89-cnt", key, iv, data));

    openssl::EvpCipherCtxPtr dec = newCtx();
    // The decrypting context gets its cipher, then the parameters, then the key with a null IV.
    // The IV and S-box can therefore come only from the parameters.
    ASSERT_EQ(EVP_CipherInit_ex(dec.get(), EVP_get_cipherbyname("gost89-cnt-12"), nullptr, nullptr,
                                nullptr, 0),
              1);
    ASSERT_EQ(EVP_CIPHER_asn1_to_param(dec.get(), written.get()), 1);
    ASSERT_EQ(EVP_CipherInit_ex(dec.get(), nullptr, nullptr, key.data(), nullptr, 0), 1);
    EXPECT_EQ(run(dec.get(), ciphertext), data);

    // After the first data the parameters are refused and the IV stays.
    const Bytes before = currentIv(enc.get());
    ERR_clear_error();
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(
                  enc.get(), gost89Params(Bytes(8, 0x55), NID_id_tc26_gost_28147_param_Z).get()),
              -1);
    EXPECT_TRUE(queueHas(tveng::wrong_context));
    EXPECT_EQ(currentIv(enc.get()), before);

    openssl::EvpCipherCtxPtr fresh = start("gost89", key, iv, false);
    // A 16-byte IV does not fit the 8-byte GOST 28147-89 IV and is refused with invalid_iv_length.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(fresh.get(), gost89Params(Bytes(16, 1), 1003).get()), -1);
    EXPECT_TRUE(queueHas(tveng::invalid_iv_length));
    // A digest OID, and then a GOST R 34.11-94 hash parameter-set OID, are each refused with
    // invalid_cipher_param_oid.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(fresh.get(), gost89Params(iv, NID_sha256).get()), -1);
    EXPECT_TRUE(queueHas(tveng::invalid_cipher_param_oid));
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(fresh.get(),
                                       gost89Params(iv, NID_id_GostR3411_94_TestParamSet).get()),
              -1);
    EXPECT_TRUE(queueHas(tveng::invalid_cipher_param_oid));
    // An AlgorithmIdentifier without parameters (a CMS message, PKCS#8's PBES2) hands none.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(fresh.get(), nullptr), -1);
    EXPECT_TRUE(queueHas(ERR_R_PASSED_INVALID_ARGUMENT));
    // None of the refusals on this fresh context changed its IV.
    EXPECT_EQ(currentIv(fresh.get()), iv);

    // GOST 2015 ciphers: UKM = IV || 8 zero bytes; refused after data, IV unchanged.
    openssl::EvpCipherCtxPtr kz = start("kuznyechik-ctr-acpkm", key, iv, true);
    openssl::Asn1TypePtr ukm(ASN1_TYPE_new());
    ASSERT_EQ(EVP_CIPHER_param_to_asn1(kz.get(), ukm.get()), 1);
    Bytes expectedUkm = iv;
    expectedUkm.resize(16, 0);
    // The written parameters are compared both by DER length and by ASN1_TYPE_cmp against a
    // structure built here from the expected UKM.
    EXPECT_EQ(i2d_ASN1_TYPE(ukm.get(), nullptr),
              i2d_ASN1_TYPE(gost2015Params(expectedUkm).get(), nullptr));
    EXPECT_EQ(ASN1_TYPE_cmp(ukm.get(), gost2015Params(expectedUkm).get()), 0);
    ERR_clear_error();
    // A null type is refused here too, before any data, with ERR_R_PASSED_INVALID_ARGUMENT.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(kz.get(), nullptr), -1);
    EXPECT_TRUE(queueHas(ERR_R_PASSED_INVALID_ARGUMENT));
    run(kz.get(), data);
    Bytes otherUkm(16, 0x77);
    ERR_clear_error();
    // After run has passed data through kz, another UKM is refused and the IV stays the one given
    // to start.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(kz.get(), gost2015Params(otherUkm).get()), -1);
    EXPECT_TRUE(queueHas(tveng::wrong_context));
    EXPECT_EQ(currentIv(kz.get()), iv);

    // The OMAC ciphers take a UKM of exactly their IV length (12 for Magma).
    openssl::EvpCipherCtxPtr mo = start("magma-ctr-acpkm-omac", key, Bytes(12, 3), false);
    // A 16-byte UKM for the Magma OMAC cipher returns 0 rather than -1, with invalid_iv_length,
    // and leaves the IV alone. A 12-byte UKM is accepted and becomes the IV.
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(mo.get(), gost2015Params(Bytes(16, 9)).get()), 0);
    EXPECT_TRUE(queueHas(tveng::invalid_iv_length));
    EXPECT_EQ(currentIv(mo.get()), Bytes(12, 3));
    EXPECT_EQ(EVP_CIPHER_asn1_to_param(mo.get(), gost2015Params(Bytes(12, 9)).get()), 1);
    EXPECT_EQ(currentIv(mo.get()), Bytes(12, 9));
}

// A parameter set named by the ASN.1 parameters, as a CMS envelope names it, across the meshing
// boundaries: CryptoPro-D as libgcrypt and GnuTLS compute it, the test set (its own S-box and no
// key meshing) as libgcrypt does.
TEST_F(EngineCiphers, NamedParameterSetsAgreeWithLibgcryptAndGnutls) {
    // A fixed seed, an 8-byte IV and 2100 bytes of data, so the data crosses the 1 KiB meshing
    // boundary twice.
    std::mt19937 rng(29);
    const Bytes key = randomBytes(rng, 32);
    const Bytes iv = randomBytes(rng, 8);
    const Bytes data = randomBytes(rng, 2100);
    struct Case {
        int paramNid;
        const char* gcryptOid;
        gnutls_cipher_algorithm_t gnutls;  // GNUTLS_CIPHER_UNKNOWN: GnuTLS lacks the set
    };
    const Case cases[] = {
        {NID_id_Gost28147_89_CryptoPro_D_ParamSet, "1.2.643.2.2.31.4",
         GNUTLS_CIPHER_GOST28147_CPD_CFB},
        {NID_id_Gost28147_89_TestParamSet, "1.2.643.2.2.31.0", GNUTLS_CIPHER_UNKNOWN}};
    for (const Case& c : cases) {
        // Applied as start's setup hook, so the named parameter set is in place before the key. It
        // carries the same IV that start passes.
        const auto named = [&](EVP_CIPHER_CTX* ctx) {
            EXPECT_EQ(EVP_CIPHER_asn1_to_param(ctx, gost89Params(iv, c.paramNid).get()), 1);
        };
        const Bytes ours = crypt("gost89", key, iv, data, true, named);
        // GnuTLS is compared only for the CryptoPro-D set; the test set is checked against
        // libgcrypt alone.
        if (c.gnutls != GNUTLS_CIPHER_UNKNOWN) {
            EXPECT_EQ(ours, tvoracle::gnutlsCipher(c.gnutls, key, iv, data)) << c.gcryptOid;
        }
        // libgcrypt takes the parameter set as an OID string and computes the expected gost89
        // output with its meshing GOST cipher in CFB mode.
        EXPECT_EQ(ours, tvoracle::gcryptGost(GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB,
                                             c.gcryptOid, key, iv, data, true))
            << c.gcryptOid;
        // Decrypting under the same named set must recover the data.
        EXPECT_EQ(crypt("gost89", key, iv, ours, false, named), data) << c.gcryptOid;
    }
}

// CTR-ACPKM-OMAC from the peers: K = KDF_TREE(key, "kdf tree", seed) by libgcrypt's HMAC, the
// CTR-ACPKM stream and OMAC by GnuTLS; the tag is the OMAC encrypted with the continuing stream.
void referenceOmac(bool magma, const Bytes& key, const Bytes& iv, const Bytes& data, Bytes* ct,
                   Bytes* tag) {
    // half splits the IV: the first half bytes are the CTR-ACPKM IV and the rest is the KDF seed.
    // For Magma, a 12-byte IV gives a 4-byte counter IV and an 8-byte seed; for Kuznyechik, 16
    // bytes give 8 and 8.
    const size_t half = magma ? 4 : 8;
    const size_t tagLength = magma ? 8 : 16;
    const Bytes seed(iv.begin() + long(half), iv.end());
    // Blocks 1 and 2 of one 512-bit KDF_TREE output (L = 512) give the encryption key k1 and the
    // MAC key k2.
    const Bytes k1 = kdfBlock(key, 1, "kdf tree", seed, 512);
    const Bytes k2 = kdfBlock(key, 2, "kdf tree", seed, 512);
    Bytes padded = data;
    // tagLength zero bytes are appended so the keystream runs on past the data. Those extra
    // keystream bytes encrypt the tag.
    padded.resize(data.size() + tagLength, 0);
    const Bytes stream = tvoracle::gnutlsCipher(
        magma ? GNUTLS_CIPHER_MAGMA_CTR_ACPKM : GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, k1,
        Bytes(iv.begin(), iv.begin() + long(half)), padded);
    *ct = Bytes(stream.begin(), stream.begin() + long(data.size()));
    // The OMAC is taken over the plaintext under k2, then XORed with the keystream that follows
    // the data.
    const Bytes mac =
        tvoracle::gnutlsMac(magma ? GNUTLS_MAC_MAGMA_OMAC : GNUTLS_MAC_KUZNYECHIK_OMAC, k2, data);
    *tag = tvoracle::xorBytes(mac, Bytes(stream.begin() + long(data.size()), stream.end()));
}

// Both OMAC ciphers are checked against referenceOmac for ciphertext and tag. The test also covers
// tag length limits on get and set, tag checking on decryption, and the tag's round trip through
// CMS unprotected attributes.
TEST_F(EngineCiphers, CtrAcpkmOmacTagIsMadeAndVerified) {
    std::mt19937 rng(19);
    for (bool magma : {true, false}) {
        const char* name = magma ? "magma-ctr-acpkm-omac" : "kuznyechik-ctr-acpkm-omac";
        const int tagLength = magma ? 8 : 16;
        const Bytes key = randomBytes(rng, 32);
        const Bytes iv = randomBytes(rng, magma ? 12 : 16);
        const Bytes data = randomBytes(rng, 1000);
        Bytes expectedCt;
        Bytes expectedTag;
        referenceOmac(magma, key, iv, data, &expectedCt, &expectedTag);

        openssl::EvpCipherCtxPtr enc = start(name, key, iv, true);
        EXPECT_EQ(run(enc.get(), data), expectedCt) << name;
        // Filled with 0xEE so the refused request below can be seen to leave the buffer untouched.
        Bytes tag(16, 0xEE);
        // A tag length one over the cipher's is refused and writes nothing.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, tagLength + 1, tag.data()),
                  0);
        EXPECT_EQ(tag, Bytes(16, 0xEE));
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, tagLength, tag.data()), 1);
        tag.resize(static_cast<size_t>(tagLength));
        EXPECT_EQ(tag, expectedTag) << name;
        int reported = 0;
        // Ctrl type 22 must succeed and write the cipher's tag length into reported.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), 22, 0, &reported), 1);
        EXPECT_EQ(reported, tagLength);

        for (bool spoil : {false, true}) {
            openssl::EvpCipherCtxPtr dec = start(name, key, iv, false);
            Bytes expected = tag;
            // Flipping one bit of byte 3 gives a wrong tag of the right length for the spoiled
            // pass.
            expected[3] ^= spoil ? 1 : 0;
            // Only a tag of the cipher's length is taken.
            Bytes longer(17, 0);
            // 17 bytes is longer than either cipher's tag, so it is refused before the
            // right-length tag is set.
            EXPECT_EQ(EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 17, longer.data()), 0);
            ASSERT_EQ(
                EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, tagLength, expected.data()),
                1);
            // There is no final call here. Decryption yields the plaintext whether or not the tag
            // matches, and the tag is judged by the empty EVP_Cipher call that follows.
            EXPECT_EQ(run(dec.get(), expectedCt, false), data);
            // EVP_Cipher with null buffers and no data ends the message and compares the tag. It
            // returns 0 on a match and -1 for the spoiled tag.
            EXPECT_EQ(EVP_Cipher(dec.get(), nullptr, nullptr, 0), spoil ? -1 : 0) << name;
        }

        // The tag through the CMS unprotected attributes, into a fresh decryption.
        STACK_OF(X509_ATTRIBUTE)* attributes = sk_X509_ATTRIBUTE_new_null();
        // Argument 1 makes the encrypting context add its tag to the attribute stack.
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_PROCESS_UNPROTECTED, 1, attributes), 1);
        openssl::EvpCipherCtxPtr dec = start(name, key, iv, false);
        // Argument 0 makes the decrypting context take its tag from the stack. The message then
        // verifies just as it does with SET_TAG.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_PROCESS_UNPROTECTED, 0, attributes), 1);
        EXPECT_EQ(run(dec.get(), expectedCt, false), data);
        EXPECT_EQ(EVP_Cipher(dec.get(), nullptr, nullptr, 0), 0);
        // Twice in the stack is once too many.
        sk_X509_ATTRIBUTE_push(
            attributes, X509_ATTRIBUTE_create_by_txt(nullptr, "1.2.643.7.1.0.6.1.1",
                                                     V_ASN1_OCTET_STRING, tag.data(), tagLength));
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_PROCESS_UNPROTECTED, 0, attributes), 0);
        // Frees both attributes along with the stack.
        sk_X509_ATTRIBUTE_pop_free(attributes, X509_ATTRIBUTE_free);
    }
}

// A context copied before any data or part way through must give the same output as its source.
// This includes the TLSTREE record state and the OMAC tag.
TEST_F(EngineCiphers, CopiedContextContinuesIdentically) {
    std::mt19937 rng(23);
    const Bytes key = randomBytes(rng, 32);
    const Bytes data = randomBytes(rng, 2896);
    // The TLSTREE case starts at sequence 77, so a copy must carry the record key as well as the
    // stream position.
    Bytes seq = bigEndian(77);
    const auto tlstree = [&seq](EVP_CIPHER_CTX* ctx) {
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_TLSTREE, 0, seq.data()), 1);
    };
    struct Case {
        const char* name;
        size_t ivLength;
        bool tlstree;
    };
    const Case cases[] = {{"gost89-cnt-12", 8, false},
                          {"gost89", 8, false},
                          {"kuznyechik-ctr-acpkm", 8, true},
                          {"magma-cbc", 8, false},
                          {"kuznyechik-ctr-acpkm-omac", 16, false}};
    for (const Case& c : cases) {
        const Bytes iv = randomBytes(rng, c.ivLength);
        // Split 0 copies a keyed context before any data. Split 704 copies it mid-message: 704 is
        // a whole number of 8- and 16-byte blocks, so magma-cbc can stop there, and it lies before
        // the 1 KiB meshing point.
        for (size_t split : {size_t(0), size_t(704)}) {
            openssl::EvpCipherCtxPtr a = start(c.name, key, iv, true);
            if (c.tlstree) {
                tlstree(a.get());
            }
            Bytes head(data.begin(), data.begin() + long(split));
            // The head is run without the final so both contexts continue the same message.
            const Bytes first = run(a.get(), head, false);
            openssl::EvpCipherCtxPtr b = newCtx();
            // The source continues first, so any state shared between the two contexts would show
            // up as a difference in the copy's output.
            ASSERT_EQ(EVP_CIPHER_CTX_copy(b.get(), a.get()), 1) << c.name;
            const Bytes tail(data.begin() + long(split), data.end());
            const Bytes fromA = run(a.get(), tail);
            const Bytes fromB = run(b.get(), tail);
            EXPECT_EQ(fromA, fromB) << c.name << " split " << split;
            if (std::string(c.name) == "kuznyechik-ctr-acpkm-omac") {
                Bytes tagA(16);
                Bytes tagB(16);
                // Both contexts have finished the same message, so their tags must be equal.
                EVP_CIPHER_CTX_ctrl(a.get(), EVP_CTRL_AEAD_GET_TAG, 16, tagA.data());
                EVP_CIPHER_CTX_ctrl(b.get(), EVP_CTRL_AEAD_GET_TAG, 16, tagB.data());
                EXPECT_EQ(tagA, tagB);
                // A copy made after the end carries the tag.
                openssl::EvpCipherCtxPtr c2 = newCtx();
                // A copy of a context that has already finished must still give the tag.
                ASSERT_EQ(EVP_CIPHER_CTX_copy(c2.get(), a.get()), 1);
                Bytes tagC(16);
                EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c2.get(), EVP_CTRL_AEAD_GET_TAG, 16, tagC.data()), 1);
                EXPECT_EQ(tagC, tagA);
            }
        }
    }
}

// One context reused with a new IV per message (EVP_CipherInit_ex with only the IV) gives what a
// fresh context gives, for every cipher of the engine; a re-init without IV restarts with the IV
// last set, and one with the other direction decrypts.
TEST_F(EngineCiphers, ReinitWithOnlyANewIvEqualsAFreshContext) {
    std::mt19937 rng(31);
    const Bytes key = randomBytes(rng, 32);
    const Bytes first = randomBytes(rng, 2048);
    const Bytes second = randomBytes(rng, 1536);
    const int* nids = nullptr;
    // Called with a null cipher pointer, the engine's selector lists its NIDs and returns their
    // count, 19.
    const int count = ENGINE_get_ciphers(m_engine)(m_engine, nullptr, &nids, 0);
    ASSERT_EQ(count, 19);
    for (int i = 0; i < count; ++i) {
        const EVP_CIPHER* cipher = EVP_get_cipherbynid(nids[i]);
        ASSERT_NE(cipher, nullptr);
        const std::string name = OBJ_nid2sn(nids[i]);
        // OMAC ciphers carry EVP_CIPH_FLAG_CIPHER_WITH_MAC, and a tag is read only for them: 8
        // bytes for Magma and 16 otherwise.
        const bool omac = (EVP_CIPHER_flags(cipher) & EVP_CIPH_FLAG_CIPHER_WITH_MAC) != 0;
        const int tagLength = nids[i] == NID_magma_ctr_acpkm_omac ? 8 : 16;
        const Bytes iv1 = randomBytes(rng, static_cast<size_t>(EVP_CIPHER_iv_length(cipher)));
        const Bytes iv2 = randomBytes(rng, iv1.size());

        // The expected output for the second message comes from a fresh context on iv2.
        openssl::EvpCipherCtxPtr fresh = start(name, key, iv2, true);
        const Bytes expected = run(fresh.get(), second);
        Bytes expectedTag(16), tag(16);
        if (omac) {
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(fresh.get(), EVP_CTRL_AEAD_GET_TAG, tagLength,
                                          expectedTag.data()),
                      1);
        }

        openssl::EvpCipherCtxPtr ctx = start(name, key, iv1, true);
        // The first message is compared with a one-shot crypt, so the reused context is known to
        // be right before the IV changes.
        EXPECT_EQ(run(ctx.get(), first), crypt(name, key, iv1, first, true)) << name;
        // The cipher and key are left in place and only the IV is replaced; the IV-less ciphers
        // pass nullptr.
        ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr,
                                    iv2.empty() ? nullptr : iv2.data(), 1),
                  1)
            << name;
        EXPECT_EQ(run(ctx.get(), second), expected) << name;
        if (omac) {
            ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tagLength, tag.data()),
                      1);
            EXPECT_EQ(tag, expectedTag) << name;
        }
        // A re-init with neither key nor IV and direction 0 restarts from iv2, the IV last set,
        // and now decrypts.
        ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, 0), 1) << name;
        // Run without the final; decrypting the fresh context's output must return the second
        // message.
        EXPECT_EQ(run(ctx.get(), expected, false), second) << name;
    }
}

// Checks the cipher count, the aliases, the OMAC cipher's IV length and flag, the selector on a
// NID the engine lacks, and the PBE PRF ctrl.
TEST_F(EngineCiphers, NamesAliasesAndSelector) {
    const int* nids = nullptr;
    EXPECT_EQ(ENGINE_get_ciphers(m_engine)(m_engine, nullptr, &nids, 0), 19);
    // Each alias is a cipher of the engine's own (so that no other engine's method takes its place
    // at init) that computes as the cipher it names, with that cipher's S-box here.
    const std::pair<const char*, const char*> aliases[] = {
        {"gost28147-cfb", "gost89"},
        {"gost28147-paramset_z-cbc", "gost89-cbc"},
        {"gost28147-paramset_a-cnt", "gost89-cnt"},
        {"gost28147-paramset_z-cnt", "gost89-cnt-12"},
        {"gost28147-paramset_z-ecb", "gost89-ecb"}};
    // 24 bytes is three 8-byte blocks, so the ECB and CBC aliases need no padding.
    const Bytes key(32, 7), iv(8, 9), data(24, 5);
    for (const auto& [alias, name] : aliases) {
        const EVP_CIPHER* c = EVP_get_cipherbyname(alias);
        ASSERT_NE(c, nullptr) << alias;
        // Looking up the alias's NID in the engine returns the very same cipher object.
        EXPECT_EQ(ENGINE_get_cipher(m_engine, EVP_CIPHER_nid(c)), c) << alias;
        EXPECT_EQ(EVP_CIPHER_flags(c), EVP_CIPHER_flags(EVP_get_cipherbyname(name))) << alias;
        // The same key, IV and data must give the same output through the alias and through the
        // cipher it names.
        EXPECT_EQ(run(start(alias, key, iv, true).get(), data),
                  run(start(name, key, iv, true).get(), data))
            << alias;
    }
    const EVP_CIPHER* omac = EVP_get_cipherbynid(NID_kuznyechik_ctr_acpkm_omac);
    ASSERT_NE(omac, nullptr);
    EXPECT_EQ(EVP_CIPHER_iv_length(omac), 16);
    EXPECT_NE(EVP_CIPHER_flags(omac) & EVP_CIPH_FLAG_CIPHER_WITH_MAC, 0u);
    // The pointer starts non-null so the test can see the selector clear it for a NID it lacks.
    const EVP_CIPHER* unknown = reinterpret_cast<const EVP_CIPHER*>(1);
    EXPECT_EQ(ENGINE_get_ciphers(m_engine)(m_engine, &unknown, nullptr, NID_aes_128_cbc), 0);
    EXPECT_EQ(unknown, nullptr);

    openssl::EvpCipherCtxPtr ctx = start("gost89", Bytes(32, 1), Bytes(8, 2), true);
    int prf = 0;
    // The ctrl reports the PRF NID for password-based encryption with this cipher, here HMAC
    // Streebog-512.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_PBE_PRF_NID, 0, &prf), 1);
    EXPECT_EQ(prf, NID_id_tc26_hmac_gost_3411_2012_512);
}

// The common init reports a key that could not be kept (the key setting slot failing).
int refuseKey(tveng::CrypterObj*, const uint8_t*) {
    // Key-setting slot that always refuses.
    return 0;
}

TEST(Crypter, InitFailsWhenTheKeyCannotBeKept) {
    tveng::CrypterOps ops{};
    // The base ops are filled first and setKey is replaced afterwards, so init runs with the
    // refusing slot.
    tveng::fillCrypterBase(ops);
    tveng::CrypterInst head{};
    tveng::CrypterObj crypter{&ops, &head};
    const uint8_t key[32] = {};
    ops.setKey = refuseKey;
    // With a key, init must report 0 when setKey refuses; with no key, it returns 1.
    EXPECT_EQ(ops.init(&crypter, key, nullptr), 0);
    EXPECT_EQ(ops.init(&crypter, nullptr, nullptr), 1);
}

}  // namespace
