// The engine's RSA method and its RSA and EC pkey sign and decrypt, with a recording engine key
// whose answers are computed by OpenSSL with the real private key, so that every result is also
// checked by OpenSSL's own verification or encryption.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

#include "engine_test_support.h"
#include "recording_key.h"
#include "tv_engine.h"
#include "util/errors.h"
#include "util/pkey_sign.h"
#include "util/rsa_method.h"

namespace {

using namespace tveng;
using namespace tvtest;

// Raw RSA with the real private key: what a token computes after its own padding.
Bytes rawPrivate(RSA* real, const Bytes& em) {
    // The output is sized to the modulus. RSA_NO_PADDING needs em to be exactly that long. On
    // failure the empty result makes the recording key's answer fail.
    Bytes out(static_cast<size_t>(RSA_size(real)));
    const int n = RSA_private_encrypt(static_cast<int>(em.size()), em.data(), out.data(), real,
                                      RSA_NO_PADDING);
    return n > 0 ? out : Bytes{};
}

// Turns a PKCS#11 hash mechanism into its EVP_MD. Any other mechanism gives nullptr.
const EVP_MD* mdOfMechanism(CK_MECHANISM_TYPE m) {
    switch (m) {
        case CKM_SHA_1:
            return EVP_sha1();
        case CKM_SHA256:
            return EVP_sha256();
        case CKM_SHA384:
            return EVP_sha384();
        case CKM_SHA512:
            return EVP_sha512();
        case CKM_SHA224:
            return EVP_sha224();
        default:
            return nullptr;
    }
}

const EVP_MD* mdOfMgf(CK_RSA_PKCS_MGF_TYPE m) {
    // The array is indexed by the CKG_MGF1_* value. For example CKG_MGF1_SHA256, which is 2, goes
    // to CKM_SHA256 and then to EVP_sha256. Index 0 and anything from 6 up give nullptr.
    const CK_MECHANISM_TYPE byMgf[] = {0,          CKM_SHA_1,  CKM_SHA256,
                                       CKM_SHA384, CKM_SHA512, CKM_SHA224};
    return m < 6 ? mdOfMechanism(byMgf[m]) : nullptr;
}

class PkeySignTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A single 2048-bit key is generated for the whole suite instead of one per test.
        EVP_PKEY* pkey = EVP_RSA_gen(2048);
        ASSERT_NE(pkey, nullptr);
        // get1 takes its own reference, so s_real stays valid after the EVP_PKEY is freed.
        s_real = EVP_PKEY_get1_RSA(pkey);
        EVP_PKEY_free(pkey);
        ASSERT_NE(s_real, nullptr);
    }
    static void TearDownTestSuite() {
        RSA_free(s_real);
        s_real = nullptr;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startEngine(&engine, false));
        ERR_clear_error();
    }
    void TearDown() override { stopEngine(engine, false); }

    // An engine RSA with the public half of the real key and a recording engine key.
    RSA* engineRsa(Recorder* rec) {
        // The engine RSA gets only n and e, with no private part. Every private operation must go
        // through the attached recording key.
        RSA* rsa = tv_eng_rsa_new();
        EXPECT_NE(rsa, nullptr);
        const BIGNUM* n = nullptr;
        const BIGNUM* e = nullptr;
        RSA_get0_key(s_real, &n, &e, nullptr);
        EXPECT_EQ(RSA_set0_key(rsa, BN_dup(n), BN_dup(e), nullptr), 1);
        EXPECT_EQ(engKeyAttachRsa(rsa, recordingKey(rsaTable(), rec)), 1);
        return rsa;
    }
    openssl::EvpPkeyPtr enginePkey(Recorder* rec) {
        openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
        // assign hands the RSA to the EVP_PKEY, and freeing pkey frees it along with its engine
        // key.
        EXPECT_EQ(EVP_PKEY_assign_RSA(pkey.get(), engineRsa(rec)), 1);
        return pkey;
    }
    // The real key as an OpenSSL key of its own (default method, no engine key).
    static openssl::EvpPkeyPtr opensslPkey() {
        openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
        // set1 adds a reference, so the suite's s_real is not consumed.
        EXPECT_EQ(EVP_PKEY_set1_RSA(pkey.get(), s_real), 1);
        return pkey;
    }
    openssl::EvpPkeyCtxPtr engineCtx(EVP_PKEY* pkey) {
        // Passing the engine makes the context use the engine's pkey method instead of OpenSSL's.
        return openssl::EvpPkeyCtxPtr(EVP_PKEY_CTX_new(pkey, engine));
    }

    // Answers the sign slot like a token: PKCS#1 v1.5 padding of the input, or PSS encoding
    // of the digest with the recorded parameters, then the raw private operation.
    static void answerSignLikeAToken(Recorder& rec) {
        // rec is captured by reference, so rec must outlive every call. The padding and PSS fields
        // are read when the answer runs, so they must be recorded before the key is asked.
        rec.answer = [&rec](const Bytes& in) {
            Bytes em(static_cast<size_t>(RSA_size(s_real)));
            if (rec.padding == RSA_PKCS1_PADDING) {
                if (RSA_padding_add_PKCS1_type_1(em.data(), static_cast<int>(em.size()), in.data(),
                                                 static_cast<int>(in.size())) != 1) {
                    return Bytes{};
                }
            } else if (rec.padding == RSA_PKCS1_PSS_PADDING && rec.hadPss) {
                if (RSA_padding_add_PKCS1_PSS_mgf1(
                        s_real, em.data(), in.data(), mdOfMechanism(rec.pss.hash_alg),
                        mdOfMgf(rec.pss.mgf), static_cast<int>(rec.pss.s_len)) != 1) {
                    return Bytes{};
                }
            } else {
                return Bytes{};
            }
            return rawPrivate(s_real, em);
        };
    }

    // Answers the decrypt slot like a token: raw private operation, then OAEP decoding with
    // the recorded hash, MGF and label (or PKCS#1 v1.5 decoding).
    static void answerDecryptLikeAToken(Recorder& rec) {
        rec.answer = [&rec](const Bytes& in) {
            // The raw private operation yields the full encoded block, which the padding checks
            // below decode.
            Bytes em(static_cast<size_t>(RSA_size(s_real)));
            if (RSA_private_decrypt(static_cast<int>(in.size()), in.data(), em.data(), s_real,
                                    RSA_NO_PADDING) <= 0) {
                return Bytes{};
            }
            Bytes out(em.size());
            int n = -1;
            if (rec.padding == RSA_PKCS1_OAEP_PADDING && rec.hadOaep) {
                const bool labelled = rec.oaep.source == CKZ_DATA_SPECIFIED;
                // The padding checks take the block without its leading zero byte: the data starts
                // at em+1 with length size-1, while RSA_size stays the expected modulus length. A
                // label is passed only when the record's source is CKZ_DATA_SPECIFIED.
                n = RSA_padding_check_PKCS1_OAEP_mgf1(
                    out.data(), static_cast<int>(out.size()), em.data() + 1,
                    static_cast<int>(em.size() - 1), RSA_size(s_real),
                    labelled ? rec.oaepLabel.data() : nullptr,
                    labelled ? static_cast<int>(rec.oaepLabel.size()) : 0,
                    mdOfMechanism(rec.oaep.hash_alg), mdOfMgf(rec.oaep.mgf));
            } else if (rec.padding == RSA_PKCS1_PADDING) {
                n = RSA_padding_check_PKCS1_type_2(out.data(), static_cast<int>(out.size()),
                                                   em.data() + 1, static_cast<int>(em.size() - 1),
                                                   RSA_size(s_real));
            }
            // A failed check returns a negative n, which becomes an empty answer.
            out.resize(n > 0 ? static_cast<size_t>(n) : 0);
            return out;
        };
    }

    static RSA* s_real;
    ENGINE* engine = nullptr;
};
RSA* PkeySignTest::s_real = nullptr;

// PKCS#1 v1.5 with SHA-256: the key gets the 51-byte DigestInfo, and the result verifies.
TEST_F(PkeySignTest, Pkcs1WithDigestSendsTheDigestInfo) {
    Recorder rec;
    answerSignLikeAToken(rec);
    openssl::EvpPkeyPtr pkey = enginePkey(&rec);
    openssl::EvpPkeyCtxPtr ctx = engineCtx(pkey.get());
    ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
    const Bytes digest = randomBytes(32);
    size_t length = 0;
    // A null signature buffer only asks for the length: 256 bytes for the 2048-bit key. The
    // recorder's count of one sign shows that this query never reaches the key.
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()), 1);
    ASSERT_EQ(length, 256u);
    Bytes sig(length);
    ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size()), 1);
    EXPECT_EQ(length, 256u);

    EXPECT_EQ(rec.signs, 1);
    EXPECT_EQ(rec.padding, RSA_PKCS1_PADDING);
    EXPECT_FALSE(rec.hadPss);
    EXPECT_FALSE(rec.hadOaep);
    static const unsigned char kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digestInfo(kPrefix, kPrefix + sizeof kPrefix);
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
    // The key receives the 19-byte prefix followed by the 32-byte digest, 51 bytes in all, not the
    // bare digest.
    EXPECT_EQ(rec.input, digestInfo);
    EXPECT_EQ(digestInfo.size(), 51u);

    openssl::EvpPkeyPtr plain = opensslPkey();
    // Verification uses OpenSSL's own key with no engine, so it is an independent check of the
    // token's output.
    openssl::EvpPkeyCtxPtr vctx(EVP_PKEY_CTX_new(plain.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), length, digest.data(), digest.size()), 1);
}

// PSS: the salt-length conventions become numbers, the digests CKM/CKG values, and the token's
// signature verifies with OpenSSL under the same settings.
TEST_F(PkeySignTest, PssParametersReachTheKey) {
    const struct {
        const EVP_MD* md;
        const EVP_MD* mgf1;  // NULL: not set
        int salt;
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
        unsigned long sLen;
    } cases[] = {
        {EVP_sha256(), nullptr, RSA_PSS_SALTLEN_DIGEST, CKM_SHA256, CKG_MGF1_SHA256, 32},
        {EVP_sha256(), nullptr, RSA_PSS_SALTLEN_MAX_SIGN, CKM_SHA256, CKG_MGF1_SHA256, 222},
        {EVP_sha256(), nullptr, RSA_PSS_SALTLEN_MAX, CKM_SHA256, CKG_MGF1_SHA256, 222},
        {EVP_sha384(), EVP_sha1(), 20, CKM_SHA384, CKG_MGF1_SHA1, 20},
        {EVP_sha224(), EVP_sha512(), 0, CKM_SHA224, CKG_MGF1_SHA512, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << EVP_MD_get0_name(c.md) << " salt " << c.salt);
        Recorder rec;
        answerSignLikeAToken(rec);
        openssl::EvpPkeyPtr pkey = enginePkey(&rec);
        openssl::EvpPkeyCtxPtr ctx = engineCtx(pkey.get());
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), c.md), 1);
        if (c.mgf1 != nullptr) {
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), c.mgf1), 1);
        }
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), c.salt), 1);
        const Bytes digest = randomBytes(static_cast<size_t>(EVP_MD_get_size(c.md)));
        // The signature buffer is exactly the key size of 256 bytes.
        Bytes sig(256);
        size_t length = sig.size();
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), digest.size()), 1);
        ASSERT_TRUE(rec.hadPss);
        EXPECT_EQ(rec.padding, RSA_PKCS1_PSS_PADDING);
        EXPECT_EQ(rec.pss.hash_alg, c.hash);
        EXPECT_EQ(rec.pss.mgf, c.mgf);
        EXPECT_EQ(rec.pss.s_len, c.sLen);
        // PSS sends the bare digest, with no DigestInfo wrapped around it.
        EXPECT_EQ(rec.input, digest);

        openssl::EvpPkeyPtr plain = opensslPkey();
        openssl::EvpPkeyCtxPtr vctx(EVP_PKEY_CTX_new(plain.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PSS_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(vctx.get(), c.md), 1);
        // When no MGF1 digest was set, the signing side used the signature digest. The verifier is
        // given that same digest explicitly.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(vctx.get(), c.mgf1 != nullptr ? c.mgf1 : c.md), 1);
        // The verifier gets the numeric salt length the key received, so the conventions resolved
        // at signing are checked as plain numbers.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_pss_saltlen(vctx.get(), static_cast<int>(c.sLen)), 1);
        EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), length, digest.data(), digest.size()), 1);
    }
}

// Refusals before any key call: X9.31 padding, a digest of the wrong length, a short buffer.
TEST_F(PkeySignTest, RefusalsReachNoKey) {
    Recorder rec;
    answerSignLikeAToken(rec);
    openssl::EvpPkeyPtr pkey = enginePkey(&rec);
    // The digest is 33 bytes long. The first and third checks pass only 32 of them, and the second
    // check passes all 33 to trigger wrong_digest_len.
    const Bytes digest = randomBytes(33);
    Bytes sig(256);
    {
        openssl::EvpPkeyCtxPtr ctx = engineCtx(pkey.get());
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        // X9.31 padding is accepted when set on the context but refused at sign time with
        // ERR_R_UNSUPPORTED.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_X931_PADDING), 1);
        size_t length = sig.size();
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), 32), 0);
        EXPECT_TRUE(lastErrorIs(ERR_R_UNSUPPORTED));
    }
    {
        openssl::EvpPkeyCtxPtr ctx = engineCtx(pkey.get());
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()), 1);
        size_t length = sig.size();
        ERR_clear_error();
        EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), 33), 0);
        EXPECT_TRUE(lastErrorIs(wrong_digest_len));
        // Called directly (past EVP's own length check): a buffer below the key size.
        length = 255;
        ERR_clear_error();
        // EVP_PKEY_sign checks the buffer length itself, so the engine's own check is only reached
        // by calling the method directly. A length of 255 is one below the 256 the key needs.
        EXPECT_EQ(tv_eng_pkey_sign(ctx.get(), sig.data(), &length, digest.data(), 32), 0);
        EXPECT_TRUE(lastErrorIs(buffer_too_small));
        // A null length pointer is refused.
        EXPECT_EQ(tv_eng_pkey_sign(ctx.get(), sig.data(), nullptr, digest.data(), 32), 0);
    }
    // None of the refusals reached the recording key.
    EXPECT_EQ(rec.signs, 0);
}

// OAEP decryption: the OAEP digest also names the MGF when none is set; a label travels as
// CKZ_DATA_SPECIFIED data; the token's answer is the plaintext OpenSSL encrypted.
TEST_F(PkeySignTest, OaepParametersAndLabelReachTheKey) {
    static const unsigned char kLabel[] = "tavinel label";
    const struct {
        const EVP_MD* md;  // NULL: not set (SHA-1)
        const EVP_MD* mgf1;
        bool label;
        CK_MECHANISM_TYPE hash;
        CK_RSA_PKCS_MGF_TYPE mgf;
    } cases[] = {
        {EVP_sha256(), nullptr, false, CKM_SHA256, CKG_MGF1_SHA256},
        {nullptr, nullptr, false, CKM_SHA_1, CKG_MGF1_SHA1},
        {EVP_sha512(), EVP_sha1(), true, CKM_SHA512, CKG_MGF1_SHA1},
    };
    // The case's OAEP settings, the same on the encrypting and the decrypting context.
    const auto setOaep = [](EVP_PKEY_CTX* ctx, const auto& c) {
        // The lambda uses ASSERTs, which only return from the lambda. That is why its callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        if (c.md != nullptr) {
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, c.md), 1);
        }
        if (c.mgf1 != nullptr) {
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, c.mgf1), 1);
        }
        if (c.label) {
            // set0 takes ownership of the label, so each context gets its own heap copy. sizeof
            // kLabel counts the terminating zero, so the label includes it.
            unsigned char* copy =
                static_cast<unsigned char*>(OPENSSL_memdup(kLabel, sizeof kLabel));
            ASSERT_EQ(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, sizeof kLabel), 1);
        }
    };
    openssl::EvpPkeyPtr plain = opensslPkey();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.md ? EVP_MD_get0_name(c.md) : "unset") << c.label);
        const Bytes message = randomBytes(24);
        Bytes cipher(256);
        size_t cipherLength = cipher.size();
        {
            // Encryption uses OpenSSL's own key with the same OAEP settings, so a correct decrypt
            // proves the parameters matched.
            openssl::EvpPkeyCtxPtr ectx(EVP_PKEY_CTX_new(plain.get(), nullptr));
            ASSERT_EQ(EVP_PKEY_encrypt_init(ectx.get()), 1);
            ASSERT_NO_FATAL_FAILURE(setOaep(ectx.get(), c));
            ASSERT_EQ(EVP_PKEY_encrypt(ectx.get(), cipher.data(), &cipherLength, message.data(),
                                       message.size()),
                      1);
        }
        Recorder rec;
        answerDecryptLikeAToken(rec);
        openssl::EvpPkeyPtr pkey = enginePkey(&rec);
        openssl::EvpPkeyCtxPtr ctx = engineCtx(pkey.get());
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_NO_FATAL_FAILURE(setOaep(ctx.get(), c));
        Bytes out(256);
        size_t outLength = out.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &outLength, cipher.data(), cipherLength),
                  1);
        out.resize(outLength);
        EXPECT_EQ(out, message);
        EXPECT_EQ(rec.decrypts, 1);
        ASSERT_TRUE(rec.hadOaep);
        // In the case with no OAEP digest set, the key sees SHA-1 for both the hash and the MGF.
        EXPECT_EQ(rec.oaep.hash_alg, c.hash);
        EXPECT_EQ(rec.oaep.mgf, c.mgf);
        if (c.label) {
            EXPECT_EQ(rec.oaep.source, CKZ_DATA_SPECIFIED);
            EXPECT_EQ(rec.oaepLabel, Bytes(kLabel, kLabel + sizeof kLabel));
        } else {
            // With no label, the source, the data pointer and the length are all zero.
            EXPECT_EQ(rec.oaep.source, 0UL);
            EXPECT_EQ(rec.oaep.source_data, nullptr);
            EXPECT_EQ(rec.oaep.source_data_len, 0UL);
        }
    }
}

// Signs with the context's settings applied by `setup`; empty on failure.
template <class Setup>
Bytes signWith(EVP_PKEY_CTX* ctx, const Bytes& digest, Setup setup) {
    // 512 bytes leaves room for any signature made here. setup returns false on failure, and any
    // failed step gives an empty result.
    Bytes sig(512);
    size_t length = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || !setup(ctx) ||
        EVP_PKEY_sign(ctx, sig.data(), &length, digest.data(), digest.size()) != 1) {
        return {};
    }
    // The signature is cut down to the length the sign call reports.
    sig.resize(length);
    return sig;
}

// A key made by OpenSSL (no engine key) signs and decrypts through the engine's methods exactly
// as through OpenSSL's own.
TEST_F(PkeySignTest, OpensslKeysBehaveAsWithoutTheEngine) {
    openssl::EvpPkeyPtr plain = opensslPkey();
    const Bytes digest = randomBytes(32);
    const auto pkcs1 = [](EVP_PKEY_CTX* ctx) {
        return EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
    };
    const auto pss = [](EVP_PKEY_CTX* ctx) {
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    };
    // The context carries the engine, but the key has no engine key attached. The engine's methods
    // must then fall back to OpenSSL's own behaviour.
    openssl::EvpPkeyCtxPtr engineCtx1 = engineCtx(plain.get());
    openssl::EvpPkeyCtxPtr plainCtx(EVP_PKEY_CTX_new(plain.get(), nullptr));
    const Bytes viaEngine = signWith(engineCtx1.get(), digest, pkcs1);
    ASSERT_EQ(viaEngine.size(), 256u);
    // PKCS#1 v1.5 signing is deterministic, so the signature made through the engine must match
    // OpenSSL's byte for byte.
    EXPECT_EQ(viaEngine, signWith(plainCtx.get(), digest, pkcs1));

    openssl::EvpPkeyCtxPtr engineCtx2 = engineCtx(plain.get());
    // PSS is randomised, so this signature is checked by verifying it, not by comparing bytes.
    const Bytes pssSig = signWith(engineCtx2.get(), digest, pss);
    ASSERT_EQ(pssSig.size(), 256u);
    openssl::EvpPkeyCtxPtr vctx(EVP_PKEY_CTX_new(plain.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    ASSERT_TRUE(pss(vctx.get()));
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), pssSig.data(), pssSig.size(), digest.data(), 32), 1);

    for (const int padding : {RSA_PKCS1_PADDING, RSA_PKCS1_OAEP_PADDING}) {
        const Bytes message = randomBytes(20);
        Bytes cipher(256);
        size_t cipherLength = cipher.size();
        openssl::EvpPkeyCtxPtr ectx(EVP_PKEY_CTX_new(plain.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(ectx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ectx.get(), padding), 1);
        ASSERT_EQ(EVP_PKEY_encrypt(ectx.get(), cipher.data(), &cipherLength, message.data(),
                                   message.size()),
                  1);
        // Decryption goes through the engine context, for both paddings, on the key without an
        // engine key.
        openssl::EvpPkeyCtxPtr dctx = engineCtx(plain.get());
        ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(dctx.get(), padding), 1);
        Bytes out(256);
        size_t outLength = out.size();
        ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), out.data(), &outLength, cipher.data(), cipherLength),
                  1);
        out.resize(outLength);
        EXPECT_EQ(out, message);
    }
}

// The RSA method itself: RSA_private_encrypt and RSA_private_decrypt reach slots 2 and 6 with
// the padding record (OAEP with PKCS#1's SHA-1 defaults), RSA_free releases the key once.
TEST_F(PkeySignTest, RsaMethodSendsPrivateOperationsToTheKey) {
    Recorder rec;
    RSA* rsa = engineRsa(&rec);
    // The engine RSA uses a method other than OpenSSL's default.
    EXPECT_EQ(RSA_get_method(rsa) != RSA_get_default_method(), true);
    EXPECT_NE(RSA_test_flags(rsa, RSA_FLAG_EXT_PKEY), 0);
    // This answer ignores its input, and its 256 bytes must come back unchanged.
    rec.answer = [](const Bytes&) { return Bytes(256, 0x5A); };
    const Bytes in = randomBytes(40);
    Bytes out(256);
    EXPECT_EQ(RSA_private_encrypt(40, in.data(), out.data(), rsa, RSA_PKCS1_PADDING), 256);
    EXPECT_EQ(out, Bytes(256, 0x5A));
    // RSA_private_encrypt hands the key the 40 input bytes unpadded. It records 256 bytes of room
    // and PKCS#1 padding, so the token applies the padding itself.
    EXPECT_EQ(rec.input, in);
    EXPECT_EQ(rec.room, 256u);
    EXPECT_EQ(rec.padding, RSA_PKCS1_PADDING);

    answerDecryptLikeAToken(rec);
    const Bytes message = randomBytes(16);
    Bytes cipher(256);
    ASSERT_EQ(RSA_public_encrypt(16, message.data(), cipher.data(), s_real, RSA_PKCS1_OAEP_PADDING),
              256);
    const int n = RSA_private_decrypt(256, cipher.data(), out.data(), rsa, RSA_PKCS1_OAEP_PADDING);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);
    ASSERT_TRUE(rec.hadOaep);
    // With plain RSA_private_decrypt, OAEP is recorded with SHA-1 as both the hash and the MGF.
    EXPECT_EQ(rec.oaep.hash_alg, CKM_SHA_1);
    EXPECT_EQ(rec.oaep.mgf, CKG_MGF1_SHA1);
    EXPECT_EQ(rec.oaep.source, 0UL);

    // A null answer makes the key call fail, and RSA_private_decrypt reports -1.
    rec.answer = nullptr;
    EXPECT_EQ(RSA_private_decrypt(256, cipher.data(), out.data(), rsa, RSA_PKCS1_PADDING), -1);
    EXPECT_EQ(rec.frees, 0);
    RSA_free(rsa);
    // RSA_free releases the engine key exactly once.
    EXPECT_EQ(rec.frees, 1);
}

// ECDSA through the EC pkey method: the key's raw r || s becomes a DER signature of at most 72
// bytes that OpenSSL verifies; a P-256 key made by OpenSSL signs as before.
TEST_F(PkeySignTest, EcdsaSignatureIsDerFromTheRawHalves) {
    openssl::EcKeyPtr real(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    ASSERT_TRUE(real);
    ASSERT_EQ(EC_KEY_generate_key(real.get()), 1);
    Recorder rec;
    EC_KEY* realKey = real.get();
    // The answer signs with the real key and returns r and s as fixed 32-byte halves, r first.
    rec.answer = [realKey](const Bytes& digest) {
        ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), realKey);
        Bytes raw(64);
        // binpad left-pads with zeros, so a short r or s still fills its 32 bytes.
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
        ECDSA_SIG_free(sig);
        return raw;
    };
    // The engine EC key gets only the group and the public point of the real key. Signing must go
    // through the recording key.
    EC_KEY* ec = tv_eng_ec_key_new();
    ASSERT_NE(ec, nullptr);
    openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
    // Assigning hands ec to pkey before it is filled in. pkey frees it along with its engine key.
    ASSERT_EQ(EVP_PKEY_assign_EC_KEY(pkey.get(), ec), 1);
    ASSERT_EQ(EC_KEY_set_group(ec, EC_KEY_get0_group(real.get())), 1);
    ASSERT_EQ(EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(real.get())), 1);
    ASSERT_EQ(engKeyAttachEc(ec, recordingKey(ecdsaTable(), &rec)), 1);

    openssl::EvpPkeyPtr plain(EVP_PKEY_new());
    ASSERT_EQ(EVP_PKEY_set1_EC_KEY(plain.get(), real.get()), 1);
    for (EVP_PKEY* key : {pkey.get(), plain.get()}) {
        const Bytes digest = randomBytes(32);
        openssl::EvpPkeyCtxPtr ctx = engineCtx(key);
        ASSERT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
        size_t length = 0;
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), 32), 1);
        // The size query gives 72, the maximum DER length for a P-256 ECDSA signature.
        EXPECT_EQ(length, 72u);
        Bytes sig(length);
        ASSERT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &length, digest.data(), 32), 1);
        // DER drops leading zero bytes from the integers, so the actual length can be below 72.
        EXPECT_LE(length, 72u);
        const unsigned char* p = sig.data();
        ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length));
        ASSERT_NE(parsed, nullptr);
        // The parser must consume exactly the reported length, with no trailing bytes.
        EXPECT_EQ(static_cast<size_t>(p - sig.data()), length);
        EXPECT_EQ(ECDSA_do_verify(digest.data(), 32, parsed, real.get()), 1);
        ECDSA_SIG_free(parsed);

        // Below ECDSA_size: buffer_too_small before the key is asked.
        const int signsBefore = rec.signs;
        // 71 is one below the 72 that ECDSA_size gives.
        length = 71;
        ERR_clear_error();
        EXPECT_EQ(tv_eng_pkey_sign(ctx.get(), sig.data(), &length, digest.data(), 32), 0);
        EXPECT_TRUE(lastErrorIs(buffer_too_small));
        EXPECT_EQ(rec.signs, signsBefore);
    }
    // Only the engine key's one successful sign reached the recorder. The OpenSSL key never used
    // it.
    EXPECT_EQ(rec.signs, 1);
}

}  // namespace
