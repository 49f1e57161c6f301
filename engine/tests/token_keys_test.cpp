// Token RSA and ECDSA keys on SoftHSM2 and on the software token: key pairs made with
// pkcs11-tool, wrapped into EVP_PKEYs, used through OpenSSL and checked by the openssl command
// against the public keys pkcs11-tool reads back.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "engine_test_support.h"
#include "p11/rsa_dealer.h"
#include "p11/rsa_key_object.h"
#include "token_module.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

// The CKA_IDs given to pkcs11-tool as "--id 01" and "--id 02", which also name the matching public
// key files.
constexpr unsigned char kRsaId = 0x01;
constexpr unsigned char kEcId = 0x02;

// A P-256 key made by OpenSSL's own EC_KEY code (the engine may serve EC pkey methods).
openssl::EvpPkeyPtr softwareP256() {
    // EC_KEY_free accepts null, so the one failure branch also covers a failed EC_KEY_new. Once
    // assigned, the EC_KEY belongs to the EVP_PKEY.
    openssl::EvpPkeyPtr key(EVP_PKEY_new());
    EC_KEY* ec = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (!key || ec == nullptr || EC_KEY_generate_key(ec) != 1 ||
        EVP_PKEY_assign_EC_KEY(key.get(), ec) != 1) {
        EC_KEY_free(ec);
        return openssl::EvpPkeyPtr(nullptr);
    }
    return key;
}

// GetParam() is the module name handed to m_token.create.
class TokenKeys : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ASSERT_EQ(m_token.create(GetParam()), "");
        // Both key pairs are made with pkcs11-tool before the module is loaded. Each public key is
        // read back as DER and converted to PEM by the openssl command; these PEM files are the
        // reference for every later openssl check.
        const std::string tool = m_token.pkcs11Tool();
        ASSERT_EQ(runCommand(tool + " --keypairgen --key-type rsa:2048 --id 01 --label rsa"), "");
        ASSERT_EQ(runCommand(tool + " --keypairgen --key-type EC:prime256v1 --id 02 --label ec"),
                  "");
        for (const char* id : {"01", "02"}) {
            const std::string der = m_token.dir + "/pub" + id + ".der";
            ASSERT_EQ(runCommand(tool + " --read-object --type pubkey --id " + id + " -o " + der),
                      "");
            ASSERT_EQ(
                runCommand("openssl pkey -pubin -inform DER -in " + der + " -out " + pubPem(id)),
                "");
        }
        ASSERT_EQ(m_token.load(), "");
        // The default for every method, as for a user: the software token computes RSA and EC
        // inside this process all the same.
        startEngine(&m_engine, true);
        ERR_clear_error();
    }

    void TearDown() override {
        m_keys.clear();
        if (m_engine != nullptr) {
            stopEngine(m_engine, true);
        }
        m_token.close();
    }

    // Picks out the cases that run on the software token only.
    bool softtoken() const { return std::string(GetParam()) == "softtoken"; }
    std::string pubPem(const std::string& id) const { return m_token.dir + "/pub" + id + ".pem"; }
    std::string path(const std::string& name) const { return m_token.dir + "/" + name; }

    // The key pair with this CKA_ID wrapped (publicOnly: private handle 0); the test's session
    // object is freed at once, as a host does.
    EVP_PKEY* wrap(unsigned char id, bool publicOnly = false,
                   tv_eng_p11_session* shared = nullptr) {
        // A session supplied by the caller is left for the caller to free; otherwise the session
        // object made here is freed right after wrapping.
        tv_eng_p11_session* session = shared != nullptr ? shared : m_token.wrapSession();
        EXPECT_NE(session, nullptr);
        // Private handle 0 makes a public-only key.
        const CK_OBJECT_HANDLE priv = publicOnly ? 0 : m_token.find(CKO_PRIVATE_KEY, id);
        const CK_OBJECT_HANDLE pub = m_token.find(CKO_PUBLIC_KEY, id);
        EVP_PKEY* key = tv_eng_p11_key_pair_wrap(session, priv, pub);
        if (shared == nullptr) {
            tv_eng_p11_session_free(session);
        }
        if (key != nullptr) {
            m_keys.emplace_back(key);
        }
        return key;
    }

    // EVP_DigestSign with SHA-256 and, for RSA, the padding ("pss" or "pkcs1").
    Bytes digestSign(EVP_PKEY* key, const Bytes& data, const std::string& padding = "") {
        openssl::EvpMdCtxPtr md(EVP_MD_CTX_new());
        // pctx belongs to the digest context and is not freed here. Without "pss" the key keeps
        // its default padding, which for RSA is PKCS#1 v1.5, so "pkcs1" and "" behave the same.
        EVP_PKEY_CTX* pctx = nullptr;
        if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1) {
            return {};
        }
        // The PSS salt length equals the digest length, 32 bytes for SHA-256, matching
        // rsa_pss_saltlen:32 in the verify command.
        if (padding == "pss" &&
            (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
            return {};
        }
        // A length query with a null buffer, then the signature, cut to the length written.
        size_t length = 0;
        if (EVP_DigestSign(md.get(), nullptr, &length, data.data(), data.size()) != 1) {
            return {};
        }
        Bytes sig(length);
        if (EVP_DigestSign(md.get(), sig.data(), &length, data.data(), data.size()) != 1) {
            return {};
        }
        sig.resize(length);
        return sig;
    }

    // openssl dgst -verify with the public key pkcs11-tool read: "" when it verified.
    std::string opensslVerify(const std::string& id, const Bytes& data, const Bytes& sig,
                              const std::string& options = "") {
        // Data and signature go to fixed files in the token directory and are overwritten on each
        // call.
        writeFile(path("data"), data);
        writeFile(path("sig"), sig);
        return runCommand("openssl dgst -sha256 -verify " + pubPem(id) + " " + options +
                          " -signature " + path("sig") + " " + path("data"));
    }

    TokenModule m_token;
    ENGINE* m_engine = nullptr;
    std::vector<openssl::EvpPkeyPtr> m_keys;
};

TEST_P(TokenKeys, RsaSignaturesVerifyWithOpenssl) {
    EVP_PKEY* key = wrap(kRsaId);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    const Bytes data = randomBytes(1000);
    const Bytes pkcs1 = digestSign(key, data, "pkcs1");
    // 256 bytes is the size of the 2048-bit modulus.
    ASSERT_EQ(pkcs1.size(), 256u) << errorQueueText();
    EXPECT_EQ(opensslVerify("01", data, pkcs1), "");
    const Bytes pss = digestSign(key, data, "pss");
    ASSERT_EQ(pss.size(), 256u);
    EXPECT_EQ(
        opensslVerify("01", data, pss, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"),
        "");
    // Without the PSS options, openssl checks for PKCS#1 v1.5 padding, which the PSS signature
    // must fail.
    EXPECT_NE(opensslVerify("01", data, pss), "");  // not a PKCS#1 v1.5 signature
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_P(TokenKeys, RsaDecryptsWhatOpensslEncrypted) {
    EVP_PKEY* key = wrap(kRsaId);
    ASSERT_NE(key, nullptr);
    const Bytes secret = randomBytes(32);
    writeFile(path("secret"), secret);
    const struct {
        const char* options;
        int padding;
        const EVP_MD* oaepMd;
    } cases[] = {
        {"", RSA_PKCS1_PADDING, nullptr},
        {"-pkeyopt rsa_padding_mode:oaep", RSA_PKCS1_OAEP_PADDING, nullptr},
        {"-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256", RSA_PKCS1_OAEP_PADDING,
         EVP_sha256()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        if (c.oaepMd != nullptr && !softtoken()) {
            continue;  // SoftHSM2 takes OAEP with SHA-1 only
        }
        ASSERT_EQ(runCommand("openssl pkeyutl -encrypt -pubin -inkey " + pubPem("01") + " " +
                             c.options + " -in " + path("secret") + " -out " + path("ct")),
                  "");
        const Bytes ct = readFile(path("ct"));
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), c.padding), 1);
        if (c.oaepMd != nullptr) {
            ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), c.oaepMd), 1);
        }
        // The buffer holds a full 256-byte modulus, and length carries that capacity in; decrypt
        // sets it to the plaintext size.
        Bytes out(256);
        size_t length = out.size();
        ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ct.data(), ct.size()), 1)
            << errorQueueText();
        out.resize(length);
        EXPECT_EQ(out, secret);
    }
    // The RSA method's own path: RSA_private_decrypt with PKCS#1 padding.
    ASSERT_EQ(runCommand("openssl pkeyutl -encrypt -pubin -inkey " + pubPem("01") + " -in " +
                         path("secret") + " -out " + path("ct")),
              "");
    const Bytes ct = readFile(path("ct"));
    Bytes out(256);
    // RSA_private_decrypt returns the plaintext length, which is 32 for the secret.
    const int n = RSA_private_decrypt(static_cast<int>(ct.size()), ct.data(), out.data(),
                                      const_cast<RSA*>(EVP_PKEY_get0_RSA(key)), RSA_PKCS1_PADDING);
    ASSERT_EQ(n, 32);
    out.resize(32);
    EXPECT_EQ(out, secret);
}

TEST_P(TokenKeys, EcdsaSignaturesVerifyWithOpenssl) {
    EVP_PKEY* key = wrap(kEcId);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    const Bytes data = randomBytes(333);
    const Bytes sig = digestSign(key, data);
    ASSERT_FALSE(sig.empty()) << errorQueueText();
    // A DER ECDSA signature on P-256 is at most 72 bytes.
    EXPECT_LE(sig.size(), 72u);
    EXPECT_EQ(opensslVerify("02", data, sig), "");
    Bytes other = data;
    // Changing one bit of the data must make the same signature fail.
    other[0] ^= 1;
    EXPECT_NE(opensslVerify("02", other, sig), "");
}

// A module that reports another length than it wrote: a signature or plaintext past the caller's
// buffer, a signature of another size than the key fixes, a public point longer than its size.
// Each is refused (and, in the sanitizer tree, nothing is read past the buffer), where the same
// call answered soundly gives the right output.
TEST_P(TokenKeys, AnswersOfAnotherLengthAreRefused) {
    const Bytes data = randomBytes(100);
    const Bytes secret = randomBytes(32);
    writeFile(path("secret"), secret);
    // The ciphertext is made once with PKCS#1 padding and reused by every decrypt case.
    ASSERT_EQ(runCommand("openssl pkeyutl -encrypt -pubin -inkey " + pubPem("01") + " -in " +
                         path("secret") + " -out " + path("ct")),
              "");
    const Bytes ct = readFile(path("ct"));
    // -1 refused, 0 done with another output, 1 done right.
    const auto signs = [&](unsigned char id) {
        EVP_PKEY* key = wrap(id);
        if (key == nullptr) {
            return -1;
        }
        // A failed wrap and a failed signature both count as refused.
        const Bytes sig = digestSign(key, data);
        if (sig.empty()) {
            return -1;
        }
        return opensslVerify(id == kRsaId ? "01" : "02", data, sig).empty() ? 1 : 0;
    };
    // The id argument is ignored: only the RSA key decrypts, with its default padding.
    const auto decrypts = [&](unsigned char) {
        EVP_PKEY* key = wrap(kRsaId);
        openssl::EvpPkeyCtxPtr ctx(key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr);
        Bytes out(256);
        size_t length = out.size();
        if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
            EVP_PKEY_decrypt(ctx.get(), out.data(), &length, ct.data(), ct.size()) != 1) {
            return -1;
        }
        out.resize(length);
        return out == secret ? 1 : 0;
    };
    const auto wraps = [&](unsigned char id) {
        EVP_PKEY* key = wrap(id);
        return key == nullptr ? -1 : 1;
    };
    // longer(1) reports one byte more than was written, while exactly(n) reports n whatever was
    // written.
    const auto longer = [](CK_ULONG extra) {
        return [extra](CK_ULONG written) { return written + extra; };
    };
    const auto exactly = [](CK_ULONG length) { return [length](CK_ULONG) { return length; }; };
    // 255 is one byte short of the 256-byte modulus, and 62 differs from the 64 bytes of a raw
    // P-256 r and s. The attribute field matters only for AttributeValue lies.
    const struct {
        const char* what;
        LieIn where;
        std::function<CK_ULONG(CK_ULONG)> length;
        std::function<int(unsigned char)> run;
        unsigned char id;
        CK_ATTRIBUTE_TYPE attribute;
    } cases[] = {
        {"RSA signature past its buffer", LieIn::Sign, exactly(4000), signs, kRsaId, 0},
        {"RSA signature short of the modulus", LieIn::Sign, exactly(255), signs, kRsaId, 0},
        {"RSA plaintext past its buffer", LieIn::Decrypt, exactly(4000), decrypts, kRsaId, 0},
        {"ECDSA signature past its buffer", LieIn::Sign, exactly(4000), signs, kEcId, 0},
        {"ECDSA signature of another size than the curve's", LieIn::Sign, exactly(62), signs, kEcId,
         0},
        {"EC point longer than its size", LieIn::AttributeValue, longer(1), wraps, kEcId,
         CKA_EC_POINT},
        {"RSA modulus longer than its size", LieIn::AttributeValue, longer(1), wraps, kRsaId,
         CKA_MODULUS},
        {"RSA modulus empty", LieIn::AttributeValue, exactly(0), wraps, kRsaId, CKA_MODULUS},
        {"RSA public exponent empty", LieIn::AttributeValue, exactly(0), wraps, kRsaId,
         CKA_PUBLIC_EXPONENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_hooks.lieIn = LieIn::Nothing;
        // Each case first runs honestly and must succeed, then runs with the lie and must be
        // refused. The reset and error clearing keep cases apart.
        EXPECT_EQ(c.run(c.id), 1);
        g_hooks.lieIn = c.where;
        g_hooks.lieAttribute = c.attribute;
        g_hooks.lieLength = c.length;
        EXPECT_EQ(c.run(c.id), -1);
        g_hooks.lieIn = LieIn::Nothing;
        ERR_clear_error();
    }
}

TEST_P(TokenKeys, EcdhAgreesWithOpensslsOwnDerive) {
    EVP_PKEY* key = wrap(kEcId);
    ASSERT_NE(key, nullptr);
    openssl::EvpPkeyPtr peer = softwareP256();
    ASSERT_TRUE(peer) << errorQueueText();
    // Two calls as in the fixture's helpers; any failing step gives an empty result.
    auto derive = [](EVP_PKEY* own, EVP_PKEY* other) {
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
        size_t length = 0;
        Bytes out;
        if (ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_derive_set_peer(ctx.get(), other) == 1 &&
            EVP_PKEY_derive(ctx.get(), nullptr, &length) == 1) {
            out.resize(length);
            if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
                out.clear();
            }
        }
        return out;
    };
    const Bytes onToken = derive(key, peer.get());
    // OpenSSL's side: the peer's private key with the token key's public half, read from the file.
    openssl::BioPtr bio(BIO_new_file(pubPem("02").c_str(), "r"));
    openssl::EvpPkeyPtr tokenPublic(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(tokenPublic);
    const Bytes inSoftware = derive(peer.get(), tokenPublic.get());
    // 32 bytes is the size of a P-256 x coordinate, which is the ECDH shared secret.
    ASSERT_EQ(onToken.size(), 32u) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(onToken, inSoftware);
}

TEST_P(TokenKeys, PublicKeysMatchWhatPkcs11ToolReads) {
    for (const unsigned char id : {kRsaId, kEcId}) {
        EVP_PKEY* key = wrap(id);
        ASSERT_NE(key, nullptr);
        openssl::BioPtr bio(BIO_new_file(pubPem(id == kRsaId ? "01" : "02").c_str(), "r"));
        openssl::EvpPkeyPtr fromTool(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
        ASSERT_TRUE(fromTool);
        // EVP_PKEY_eq gives 1 only when the public keys are equal.
        EXPECT_EQ(EVP_PKEY_eq(key, fromTool.get()), 1);
    }
}

// A copied EC_KEY gets its own token ECDSA key on the same session: it signs after the original
// is gone.
TEST_P(TokenKeys, CopiedEcKeySignsOnTheToken) {
    EVP_PKEY* key = wrap(kEcId);
    ASSERT_NE(key, nullptr);
    // Clearing m_keys frees the wrapped original, so the signature below comes from the copy
    // alone.
    openssl::EcKeyPtr copy(EC_KEY_dup(EVP_PKEY_get0_EC_KEY(key)));
    ASSERT_TRUE(copy) << errorQueueText();
    m_keys.clear();
    openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
    // set1 takes its own reference, so copy and pkey each release theirs.
    ASSERT_EQ(EVP_PKEY_set1_EC_KEY(pkey.get(), copy.get()), 1);
    const Bytes data = randomBytes(64);
    const Bytes sig = digestSign(pkey.get(), data);
    ASSERT_FALSE(sig.empty()) << errorQueueText();
    EXPECT_EQ(opensslVerify("02", data, sig), "");
}

// Keys on one session object used from several threads: its lock keeps each token sequence
// (Init, then the operation) whole.
TEST_P(TokenKeys, ConcurrentSignaturesOnOneSession) {
    // One session object shared by both keys, freed once both are wrapped.
    tv_eng_p11_session* session = m_token.wrapSession();
    EVP_PKEY* rsa = wrap(kRsaId, false, session);
    EVP_PKEY* ec = wrap(kEcId, false, session);
    tv_eng_p11_session_free(session);
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(ec, nullptr);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Even threads sign with RSA and PKCS#1 padding, odd threads with ECDSA, 10 times each.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            EVP_PKEY* key = t % 2 == 0 ? rsa : ec;
            for (int i = 0; i < 10; ++i) {
                if (digestSign(key, randomBytes(20), t % 2 == 0 ? "pkcs1" : "").empty()) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // 4 threads × 10 signatures = 40, one C_SignInit each.
    EXPECT_EQ(g_hooks.signInits, 40);
}

// A public-only RSA key gives its public half and refuses private operations without a call.
TEST_P(TokenKeys, PublicOnlyRsaKeyRefusesWithoutTokenCall) {
    EVP_PKEY* key = wrap(kRsaId, true);
    ASSERT_NE(key, nullptr);
    ERR_clear_error();
    EXPECT_TRUE(digestSign(key, randomBytes(10)).empty());
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_private_key));
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    // The input's content does not matter: the refusal must come before the token is asked.
    Bytes in(256, 1);
    Bytes out(256);
    size_t length = out.size();
    EXPECT_NE(EVP_PKEY_decrypt(ctx.get(), out.data(), &length, in.data(), in.size()), 1);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_private_key));
    EXPECT_EQ(g_hooks.signInits + g_hooks.decryptInits, 0);
    EXPECT_EQ(tv_eng_p11_key_pair_invalidate(key), 1);  // nothing to forget
}

TEST_P(TokenKeys, InvalidatedKeysNoLongerReachTheirTokenObject) {
    EVP_PKEY* rsa = wrap(kRsaId);
    EVP_PKEY* ec = wrap(kEcId);
    ASSERT_NE(rsa, nullptr);
    ASSERT_NE(ec, nullptr);
    // An honest signature first shows that the key worked before invalidation.
    ASSERT_FALSE(digestSign(rsa, randomBytes(5)).empty());
    for (EVP_PKEY* key : {rsa, ec}) {
        EXPECT_EQ(tv_eng_p11_key_pair_invalidate(key), 1);
        ERR_clear_error();
        EXPECT_TRUE(digestSign(key, randomBytes(5)).empty());
        EXPECT_NE(ERR_peek_error(), 0u);  // the token's answer to handle 0
    }
    // Keys made by OpenSSL itself carry no engine key.
    openssl::EvpPkeyPtr own = softwareP256();
    ERR_clear_error();
    // A key OpenSSL generated has no engine key, so invalidation refuses it with wrong_key; a null
    // key is refused as well.
    EXPECT_EQ(tv_eng_p11_key_pair_invalidate(own.get()), 0);
    EXPECT_TRUE(lastErrorIs(tveng::wrong_key));
    EXPECT_EQ(tv_eng_p11_key_pair_invalidate(nullptr), 0);
}

// The token keeps a signing operation active after a length query or a "buffer too small"; the
// dealer must end it even when an older, unrelated error is still queued, or the next C_SignInit
// on the session fails with CKR_OPERATION_ACTIVE.
TEST_P(TokenKeys, ShortOutputEndsTheTokenOperationDespiteAStaleError) {
    // A session object over the test's own handle, with the key object and the dealer built on it
    // directly, below the EVP layer.
    tveng::SessObj session = tveng::sessionNew(&m_token.list, m_token.session, 0, nullptr);
    ASSERT_NE(session.inst, nullptr);
    tveng::RsaKeyObj priv = tveng::rsaKeyObjectNew(session, m_token.find(CKO_PRIVATE_KEY, kRsaId));
    ASSERT_NE(priv.inst, nullptr);
    tveng::RsaDealerObj dealer = tveng::rsaDealerNew(session);
    ASSERT_NE(dealer.inst, nullptr);
    const tveng::RsaPaddingRecord pkcs1{RSA_PKCS1_PADDING, nullptr, nullptr};
    // 51 bytes is the size of a SHA-256 DigestInfo: a 19-byte prefix plus the 32-byte hash. The
    // content is random because only lengths are checked.
    const Bytes digestInfo = randomBytes(51);
    Bytes sig(256);

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);  // stale, from somewhere else
    size_t length = 0;
    // A buffer with length 0 is too small: sign fails with pkcs11_buffer_too_small and returns the
    // 256 bytes the token needs.
    EXPECT_EQ(dealer.ops->sign(&dealer, &priv, digestInfo.data(), digestInfo.size(), sig.data(),
                               &length, &pkcs1),
              0);
    EXPECT_TRUE(lastErrorIs(tveng::pkcs11_buffer_too_small));
    EXPECT_EQ(length, 256u);  // what the token needs
    ERR_clear_error();

    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    length = 0;
    // A null buffer is a length query and succeeds with 256.
    EXPECT_EQ(dealer.ops->sign(&dealer, &priv, digestInfo.data(), digestInfo.size(), nullptr,
                               &length, &pkcs1),
              1);
    EXPECT_EQ(length, 256u);
    ERR_clear_error();

    // With the full buffer the signature succeeds. Exactly three sign inits succeeding in a row
    // show that each earlier operation was ended.
    length = sig.size();
    EXPECT_EQ(dealer.ops->sign(&dealer, &priv, digestInfo.data(), digestInfo.size(), sig.data(),
                               &length, &pkcs1),
              1)
        << ERR_error_string(ERR_peek_error(), nullptr);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(g_hooks.signInits, 3);

    // A padding without mechanism and a non-RSA key object are refused before the token.
    const tveng::RsaPaddingRecord x931{RSA_X931_PADDING, nullptr, nullptr};
    EXPECT_EQ(dealer.ops->sign(&dealer, &priv, digestInfo.data(), digestInfo.size(), sig.data(),
                               &length, &x931),
              0);
    EXPECT_TRUE(lastErrorIs(tveng::reasonOfCkRv(CKR_MECHANISM_INVALID)));
    EXPECT_EQ(g_hooks.signInits, 3);

    dealer.ops->free(&dealer);
    priv.ops->free(&priv);
    session.ops->free(&session);
}

// A host lock that cannot be taken stops every token sequence before it starts.
TEST_P(TokenKeys, FailingCallerLockKeepsTheTokenUntouched) {
    // result is what the lock call returns, and locks counts how often it was called; the unlock
    // call always returns 1.
    struct Lock {
        int result = 1;
        int locks = 0;
    } state;
    const tv_eng_p11_lock lock{&state,
                               [](void* arg) {
                                   auto* l = static_cast<Lock*>(arg);
                                   ++l->locks;
                                   return l->result;
                               },
                               [](void*) { return 1; }};
    // The session is wrapped with the host lock, and wrapping already takes that lock to read
    // attributes.
    tv_eng_p11_session* session = tv_eng_p11_session_wrap(&m_token.list, m_token.session, 0, &lock);
    EVP_PKEY* key = tv_eng_p11_key_pair_wrap(session, m_token.find(CKO_PRIVATE_KEY, kRsaId),
                                             m_token.find(CKO_PUBLIC_KEY, kRsaId));
    tv_eng_p11_session_free(session);
    ASSERT_NE(key, nullptr);
    m_keys.emplace_back(key);
    EXPECT_GT(state.locks, 0);  // attribute reads took the host's lock
    // From here the lock fails, so signing stops with mutex_lock_failed before any C_SignInit.
    state.result = 0;
    ERR_clear_error();
    EXPECT_TRUE(digestSign(key, randomBytes(5)).empty());
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::mutex_lock_failed));
    EXPECT_EQ(g_hooks.signInits, 0);
}

TEST_P(TokenKeys, UnknownKeyTypesAndMissingObjectsAreRefused) {
    tv_eng_p11_session* session = m_token.wrapSession();
    ERR_clear_error();
    // A handle the test never created cannot be wrapped, and a null session is refused as well.
    EXPECT_EQ(tv_eng_p11_key_pair_wrap(session, 0, 0x7fff), nullptr);
    EXPECT_NE(ERR_peek_error(), 0u);
    EXPECT_EQ(tv_eng_p11_key_pair_wrap(nullptr, 0, 1), nullptr);
    // A secret key is not a key pair.
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE;
    unsigned char value[16] = {1, 2, 3};
    // A session-only generic secret is created directly through the module, then refused as a
    // public key handle with wrong_key.
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, sizeof no},
                            {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(m_token.real->C_CreateObject(m_token.session, templ, 4, &secret), CKR_OK);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_p11_key_pair_wrap(session, 0, secret), nullptr);
    EXPECT_TRUE(lastErrorIs(tveng::wrong_key));
    tv_eng_p11_session_free(session);
}

// Runs every TokenKeys test on SoftHSM2 and on the software token.
INSTANTIATE_TEST_SUITE_P(Modules, TokenKeys, ::testing::Values("softhsm", "softtoken"));

}  // namespace
