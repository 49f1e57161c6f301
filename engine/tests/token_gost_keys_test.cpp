// Token GOST keys of all three types on the software token (libgcrypt inside): signatures made on
// the token checked with libgcrypt, nettle and the engine's software verification; VKO and KEG
// on the token checked against nettle's VKO with the KEK hash and against the engine's software
// derivation from the peer's side.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <tv_pkcs11_vendor.h>

#include <cstring>
#include <string>

#include "crypto/point_conv.h"
#include "engine_test_support.h"
#include "support/nettle_oracle.h"
#include "p11/gost_dealer.h"
#include "p11/gost_key_object.h"
#include "soft/soft_ec_key.h"
#include "token_module.h"
#include "tv/hex.h"
#include "util/engine_key.h"
#include "util/errors.h"

namespace {

using namespace tvtest;
namespace oracle = softtoken_test;

// One row per key the fixture generates. The id is both the CKA_ID and the label suffix, while
// type and paramset go to softtoken-util. nid and paramNid are what the wrapped EVP_PKEY must
// report, and gcryCurve names the curve for libgcrypt. size is the coordinate length in bytes,
// which also sets the hash length and the length of each signature half.
struct GostCase {
    unsigned char id;
    const char* type;      // softtoken-util --type
    const char* paramset;  // OID
    int nid;
    int paramNid;
    const char* gcryCurve;
    size_t size;
    bool nettle;  // nettle knows the curve (gc256b = CryptoPro-A, gc512a = TC26 512 A)
};

// Ids 0x11 and 0x12 share the CryptoPro-A parameter set under the 2001 and the 2012-256 key types.
// Only ids from 0x14 up are 64-byte keys, which AnswersOfAnotherLengthAreRefused relies on when it
// derives the size from the id.
const GostCase kCases[] = {
    {0x11, "2001", "1.2.643.2.2.35.1", NID_id_GostR3410_2001,
     NID_id_GostR3410_2001_CryptoPro_A_ParamSet, "GOST2001-CryptoPro-A", 32, true},
    {0x12, "2012-256", "1.2.643.2.2.35.1", NID_id_GostR3410_2012_256,
     NID_id_GostR3410_2001_CryptoPro_A_ParamSet, "GOST2001-CryptoPro-A", 32, true},
    {0x13, "2012-256", "1.2.643.7.1.2.1.1.1", NID_id_GostR3410_2012_256,
     NID_id_tc26_gost_3410_2012_256_paramSetA, "GOST2012-256-A", 32, false},
    {0x14, "2012-512", "1.2.643.7.1.2.1.2.1", NID_id_GostR3410_2012_512,
     NID_id_tc26_gost_3410_2012_512_paramSetA, "GOST2012-512-tc26-A", 64, true},
    {0x15, "2012-512", "1.2.643.7.1.2.1.2.2", NID_id_GostR3410_2012_512,
     NID_id_tc26_gost_3410_2012_512_paramSetB, "GOST2012-512-tc26-B", 64, false},
};

// Lets Sexp own a gcry_sexp_t, so each early return in gcryptVerify releases the s-expressions
// built before it.
struct SexpDeleter {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// Flips byte order between the little-endian layout on the OpenSSL side and the big-endian values
// libgcrypt reads; for example {1, 2, 3} becomes {3, 2, 1}.
Bytes reversed(const Bytes& in) {
    return Bytes(in.rbegin(), in.rend());
}

// x || y little-endian of a GOST key's public point.
Bytes publicLe(const EVP_PKEY* key) {
    // The first call gets a null buffer and only reports the length needed; the second call fills
    // a buffer of exactly that size.
    size_t length = 0;
    point2lebinpad(ecOf(key), nullptr, &length);
    Bytes out(length);
    EXPECT_EQ(point2lebinpad(ecOf(key), out.data(), &length), 1);
    return out;
}

// libgcrypt's check of a GOST signature (s || r big-endian) over a hash as OpenSSL hands it.
bool gcryptVerify(const GostCase& c, const Bytes& pubLe, const Bytes& hash, const Bytes& sig) {
    // Builds the uncompressed point libgcrypt takes: 0x04, then x, then y, each big-endian. The
    // first n bytes of pubLe are x and the rest are y, so a 64-byte pubLe on a 32-byte curve gives
    // a 65-byte q.
    const size_t n = c.size;
    Bytes q{0x04};
    const Bytes x = reversed(Bytes(pubLe.begin(), pubLe.begin() + static_cast<long>(n)));
    const Bytes y = reversed(Bytes(pubLe.begin() + static_cast<long>(n), pubLe.end()));
    q.insert(q.end(), x.begin(), x.end());
    q.insert(q.end(), y.begin(), y.end());
    gcry_sexp_t raw = nullptr;
    // Each %b takes an int length followed by the pointer. A build failure returns false, so the
    // caller sees it the same way as a rejected signature.
    if (gcry_sexp_build(&raw, nullptr, "(public-key (ecc (curve %s) (q %b)))", c.gcryCurve,
                        static_cast<int>(q.size()), q.data()) != 0) {
        return false;
    }
    Sexp key(raw);
    // The hash is reversed because libgcrypt reads the value big-endian.
    const Bytes hashBe = reversed(hash);
    if (gcry_sexp_build(&raw, nullptr, "(data (flags gost) (value %b))",
                        static_cast<int>(hashBe.size()), hashBe.data()) != 0) {
        return false;
    }
    Sexp data(raw);
    // The signature is laid out as s then r, n bytes each, so r is read from sig.data() + n and s
    // from the start. sig must hold 2n bytes, which the test asserts before calling.
    if (gcry_sexp_build(&raw, nullptr, "(sig-val (gost (r %b) (s %b)))", static_cast<int>(n),
                        sig.data() + n, static_cast<int>(n), sig.data()) != 0) {
        return false;
    }
    Sexp signature(raw);
    // gcry_pk_verify returns 0 only for a signature that checks.
    return gcry_pk_verify(signature.get(), data.get(), key.get()) == 0;
}

class TokenGostKeys : public ::testing::Test {
protected:
    // Runs libgcrypt's version check once for the suite, which initialises the library before any
    // s-expression is built.
    static void SetUpTestSuite() { gcry_check_version(nullptr); }

    void SetUp() override {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ASSERT_EQ(m_token.create("softtoken"), "");
        // Every key is generated before load(), so the module finds all of them once loaded. The
        // id becomes two hex digits in both --id and the label, so 0x13 gives "13" and "k13".
        for (const GostCase& c : kCases) {
            const std::string id = tv::hex::encode(&c.id, &c.id + 1);
            ASSERT_EQ(runCommand(m_token.softtokenUtil() + " gen-gost --slot 0 --pin " +
                                 m_token.pin + " --type " + c.type + " --paramset " + c.paramset +
                                 " --id " + id + " --label k" + id + " --exchange"),
                      "");
        }
        ASSERT_EQ(m_token.load(), "");
        startEngine(&m_engine, true);
        ERR_clear_error();
    }

    void TearDown() override {
        // Wrapped keys are freed first, while the engine and the module they were made through are
        // still loaded; the engine stops before the token closes.
        m_keys.clear();
        if (m_engine != nullptr) {
            stopEngine(m_engine, true);
        }
        m_token.close();
    }

    // A public-only key gets private handle 0. The session object is freed right after wrapping,
    // and the tests go on using the key afterwards. Each key is kept in m_keys for TearDown to
    // free.
    EVP_PKEY* wrap(unsigned char id, bool publicOnly = false) {
        tv_eng_p11_session* session = m_token.wrapSession();
        EXPECT_NE(session, nullptr);
        EVP_PKEY* key =
            tv_eng_p11_key_pair_wrap(session, publicOnly ? 0 : m_token.find(CKO_PRIVATE_KEY, id),
                                     m_token.find(CKO_PUBLIC_KEY, id));
        tv_eng_p11_session_free(session);
        if (key != nullptr) {
            m_keys.emplace_back(key);
        }
        return key;
    }

    // EVP_PKEY_sign of a hash; empty on failure.
    static Bytes sign(EVP_PKEY* key, const Bytes& hash) {
        // A first call with a null buffer gets the signature length, the second writes the
        // signature, and the result is cut to the length actually written.
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        size_t length = 0;
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) != 1) {
            return {};
        }
        Bytes sig(length);
        if (EVP_PKEY_sign(ctx.get(), sig.data(), &length, hash.data(), hash.size()) != 1) {
            return {};
        }
        sig.resize(length);
        return sig;
    }

    // EVP_PKEY_derive of own with the peer, UKM (hex) and, for KEG, a cipher; empty on failure.
    static Bytes derive(EVP_PKEY* own, EVP_PKEY* peer, const std::string& ukmHex,
                        const char* cipher = nullptr) {
        // The UKM and the optional cipher are set first, then the peer. A null-buffer derive gets
        // the length before the real call, and any failing step gives an empty result.
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
        size_t length = 0;
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_ctrl_str(ctx.get(), "ukmhex", ukmHex.c_str()) != 1 ||
            (cipher != nullptr && EVP_PKEY_CTX_ctrl_str(ctx.get(), "cipher", cipher) != 1) ||
            EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
            EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
            return {};
        }
        Bytes out(length);
        if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1) {
            return {};
        }
        return out;
    }

    // A copy of the key's public half in software (through its SubjectPublicKeyInfo).
    static openssl::EvpPkeyPtr softwarePublic(EVP_PKEY* key) {
        // The DER round trip yields a key built only from the encoded public value, so verifying
        // with it exercises the engine's software path. d2i_PUBKEY moves its cursor, so der is
        // kept apart for OPENSSL_free. A failed encoding gives a null key.
        unsigned char* der = nullptr;
        const int length = i2d_PUBKEY(key, &der);
        const unsigned char* cursor = der;
        openssl::EvpPkeyPtr copy(length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr);
        OPENSSL_free(der);
        return copy;
    }

    // Secret key objects left on the token.
    CK_ULONG secretObjects() const {
        // Searches the test's own session for secret key objects. At most 8 handles are fetched,
        // which is enough to tell none from some.
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}};
        CK_OBJECT_HANDLE found[8];
        CK_ULONG count = 0;
        m_token.real->C_FindObjectsInit(m_token.session, templ, 1);
        m_token.real->C_FindObjects(m_token.session, found, 8, &count);
        m_token.real->C_FindObjectsFinal(m_token.session);
        return count;
    }

    TokenModule m_token;
    ENGINE* m_engine = nullptr;
    std::vector<openssl::EvpPkeyPtr> m_keys;
};

TEST_F(TokenGostKeys, TokenSignaturesVerifyWithLibgcryptNettleAndSoftware) {
    for (const GostCase& c : kCases) {
        SCOPED_TRACE(c.gcryCurve);
        EVP_PKEY* key = wrap(c.id);
        ASSERT_NE(key, nullptr) << errorQueueText();
        EXPECT_EQ(EVP_PKEY_get_base_id(key), c.nid);
        EXPECT_EQ(curveOf(key), c.paramNid);
        // The hash has the coordinate size, and a sound signature is twice that: 64 bytes for
        // 256-bit keys and 128 bytes for 512-bit keys.
        const Bytes hash = randomBytes(c.size);
        const Bytes sig = sign(key, hash);
        ASSERT_EQ(sig.size(), 2 * c.size) << errorQueueText();
        const Bytes pub = publicLe(key);
        EXPECT_TRUE(gcryptVerify(c, pub, hash, sig));
        if (c.nettle) {
            EXPECT_TRUE(oracle::nettleVerify(c.size, pub, hash, sig));
        }
        // A software copy of the public half, so this check does not go through the token.
        openssl::EvpPkeyPtr software = softwarePublic(key);
        ASSERT_TRUE(software);
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(software.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()), 1);
        // Flipping bit 4 of byte 3, inside the s half, must make both the software check and
        // libgcrypt reject the signature.
        Bytes changed = sig;
        changed[3] ^= 0x10;
        EXPECT_EQ(
            EVP_PKEY_verify(ctx.get(), changed.data(), changed.size(), hash.data(), hash.size()),
            0);
        EXPECT_FALSE(gcryptVerify(c, pub, hash, changed));
    }
    // No case may leave an error queued.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

// A module that reports another length than it wrote: a signature past the caller's buffer or of
// another size than the key fixes, a public value longer than its size. Each is refused where
// the same call answered soundly succeeds.
TEST_F(TokenGostKeys, AnswersOfAnotherLengthAreRefused) {
    const struct {
        const char* what;
        LieIn where;
        CK_ULONG reported;  // 0: one more than written
        unsigned char id;
    } cases[] = {
        {"2012-512 signature of 3 bytes", LieIn::Sign, 3, 0x14},
        {"2012-256 signature past its buffer", LieIn::Sign, 4000, 0x13},
        {"2012-256 signature of a 512-bit key's size", LieIn::Sign, 128, 0x12},
        {"public value longer than its size", LieIn::AttributeValue, 0, 0x13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Ids 0x14 and up are the 512-bit keys in kCases, so their hashes and signature halves are
        // 64 bytes.
        const size_t size = c.id >= 0x14 ? 64 : 32;
        const Bytes hash = randomBytes(size);
        // An honest signature comes first, showing that the key and the call work before the
        // module is made to lie.
        g_hooks.lieIn = LieIn::Nothing;
        EVP_PKEY* key = wrap(c.id);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(sign(key, hash).size(), 2 * size);
        g_hooks.lieIn = c.where;
        g_hooks.lieAttribute = CKA_VALUE;
        // A reported length of 0 in the table means one more than written: for example, 64 bytes
        // written are reported as 65.
        const CK_ULONG reported = c.reported;
        g_hooks.lieLength = [reported](CK_ULONG written) {
            return reported != 0 ? reported : written + 1;
        };
        // The public value is read while wrapping, so its lie shows as a failed wrap; the other
        // lies show as a failed signature.
        if (c.where == LieIn::AttributeValue) {
            EXPECT_EQ(wrap(c.id), nullptr);
        } else {
            EXPECT_TRUE(sign(key, hash).empty());
        }
        // Reset so that the next case's honest signature is not affected by this case's lie.
        g_hooks.lieIn = LieIn::Nothing;
        ERR_clear_error();
    }
}

// Token and software VKO agree with nettle's VKO point under the KEK hash (GOST R 34.11-94 for
// 2001 keys, Streebog-256 otherwise); KEG (ciphers Magma and Kuznyechik) with nettle's
// composition of VKO, Streebog and KDF_TREE. The derived objects do not stay on the token.
TEST_F(TokenGostKeys, VkoAndKegEqualNettleAndTheSoftwarePeer) {
    // ukm32 and ukm32Bytes hold the same 32 bytes, 0xA0 to 0xBF: one as the hex the ctrl takes,
    // the other for the nettle side.
    const std::string ukm8 = "0102030405060708";
    const std::string ukm32 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
    const Bytes ukm8Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    Bytes ukm32Bytes(32);
    for (size_t i = 0; i < ukm32Bytes.size(); ++i) {
        ukm32Bytes[i] = static_cast<unsigned char>(0xA0 + i);
    }
    for (const GostCase& c : kCases) {
        SCOPED_TRACE(c.gcryCurve);
        EVP_PKEY* key = wrap(c.id);
        ASSERT_NE(key, nullptr) << errorQueueText();
        openssl::EvpPkeyPtr peer = generateGostKey(m_engine, c.nid, c.paramset);
        ASSERT_TRUE(peer) << errorQueueText();
        // The peer's private scalar, little-endian and padded to the coordinate size, in the form
        // passed to nettleVko.
        Bytes peerPrivate(c.size);
        BN_bn2lebinpad(EC_KEY_get0_private_key(ecOf(peer.get())), peerPrivate.data(),
                       static_cast<int>(c.size));

        // VKO with the 8-byte UKM gives 32 bytes for all three key types. Deriving from the peer's
        // side, with the token key as the peer, must give the same bytes.
        const Bytes vko = derive(key, peer.get(), ukm8);
        ASSERT_EQ(vko.size(), 32u) << errorQueueText();
        EXPECT_EQ(derive(peer.get(), key, ukm8), vko);
        if (c.nettle) {
            const Bytes point = oracle::nettleVko(c.size, peerPrivate, publicLe(key), ukm8Bytes);
            EXPECT_EQ(vko, c.nid == NID_id_GostR3410_2001 ? oracle::nettleGost94cp(point)
                                                          : oracle::nettleStreebog256(point));
        }
        if (c.nid == NID_id_GostR3410_2001) {
            continue;  // no KEG for 2001 keys
        }
        for (const char* cipher : {"magma", "kuznyechik"}) {
            const Bytes keg = derive(key, peer.get(), ukm32, cipher);
            ASSERT_EQ(keg.size(), 64u) << errorQueueText();
            EXPECT_EQ(derive(peer.get(), key, ukm32, cipher), keg);
            if (!c.nettle) {
                continue;
            }
            // KEG's VKO UKM is the first 16 bytes of the 32-byte UKM in reverse order. The range
            // starts at index 15 and ends at index 0, giving 0xAF down to 0xA0.
            const Bytes vkoUkm(ukm32Bytes.rbegin() + 16, ukm32Bytes.rend());
            const Bytes point = oracle::nettleVko(c.size, peerPrivate, publicLe(key), vkoUkm);
            Bytes expected;
            // For 512-bit keys, the 64-byte KEG output is Streebog-512 of the VKO point itself.
            if (c.size == 64) {
                expected = oracle::nettleStreebog512(point);
            } else {
                // For 256-bit keys, the output is two KDF_TREE blocks of HMAC-Streebog-256, keyed
                // with Streebog-256 of the point. Each message is the counter byte, the label "kdf
                // tree", a zero byte, then UKM bytes 16 to 23 (0xB0 to 0xB7) at offsets 10 to 17,
                // and finally 0x0200 (512 bits) big-endian.
                const Bytes k = oracle::nettleStreebog256(point);
                for (unsigned char i = 1; i <= 2; ++i) {
                    unsigned char msg[20] = {i, 'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
                    std::memcpy(msg + 10, ukm32Bytes.data() + 16, 8);
                    msg[18] = 0x02;
                    msg[19] = 0x00;
                    const Bytes block = oracle::nettleHmacStreebog256(k, Bytes(msg, msg + 20));
                    expected.insert(expected.end(), block.begin(), block.end());
                }
            }
            EXPECT_EQ(keg, expected);
        }
    }
    EXPECT_EQ(secretObjects(), 0u);
}

// A public-only key verifies but refuses private operations, and no call reaches the token.
TEST_F(TokenGostKeys, PublicOnlyKeyRefusesWithoutTokenCall) {
    // The second wrap passes private handle 0, so that key holds only the public half.
    EVP_PKEY* full = wrap(0x13);
    EVP_PKEY* publicOnly = wrap(0x13, true);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(publicOnly, nullptr);
    const Bytes hash = randomBytes(32);
    const Bytes sig = sign(full, hash);
    ASSERT_EQ(sig.size(), 64u);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(publicOnly, nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), hash.data(), hash.size()), 1);

    // The counters are zeroed after the full key has signed, so only the public-only key's
    // attempts are counted.
    g_hooks.signInits = 0;
    g_hooks.derives = 0;
    ERR_clear_error();
    EXPECT_TRUE(sign(publicOnly, hash).empty());
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_private_key));
    openssl::EvpPkeyPtr peer = generateGostKey(m_engine, NID_id_GostR3410_2012_256, "A");
    EXPECT_TRUE(derive(publicOnly, peer.get(), "0102030405060708").empty());
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_private_key));
    EXPECT_EQ(g_hooks.signInits + g_hooks.derives, 0);
    // Invalidating a key with no private half still reports success.
    EXPECT_EQ(tv_eng_p11_key_pair_invalidate(publicOnly), 1);
}

// VKO takes an 8-byte UKM, and KEG is not served for 2001 keys: both refused before the token.
TEST_F(TokenGostKeys, WrongUkmAndWrongKeyAreRefusedBeforeTheToken) {
    EVP_PKEY* key = wrap(0x12);
    ASSERT_NE(key, nullptr);
    // Reaches the engine's key object behind the EC key; the test calls its slot7 operation
    // directly as a DeriveFn.
    tveng::EngKeyObj engineKey = tveng::engKeyOfEc(ecOf(key));
    ASSERT_NE(engineKey.inst, nullptr);
    const Bytes peer = publicLe(key);
    // Sixteen bytes of 7 where VKO takes 8. The peer value is the key's own public point, since
    // the call must fail on the UKM length alone.
    const Bytes ukm16(16, 7);
    const tveng::GostDeriveParams params{peer.data(), peer.size(), ukm16.data(), ukm16.size()};
    Bytes out(32);
    g_hooks.derives = 0;
    ERR_clear_error();
    EXPECT_EQ(reinterpret_cast<tveng::DeriveFn>(engineKey.ops->slot7)(&engineKey, &params,
                                                                      out.data(), out.size()),
              0);
    EXPECT_TRUE(lastErrorIs(tveng::wrong_ukm_len));

    // A session object over the test's own session handle, with 0 and no lock. The private key
    // object and the dealer are then made on it directly.
    tveng::SessObj session = tveng::sessionNew(&m_token.list, m_token.session, 0, nullptr);
    tveng::GostKeyObj priv = tveng::gostKeyObjectNew(session, m_token.find(CKO_PRIVATE_KEY, 0x11));
    ASSERT_NE(priv.inst, nullptr);
    EXPECT_EQ(priv.ops->algorithm(&priv), NID_id_GostR3410_2001);
    tveng::GostDealerObj dealer = tveng::gostDealerNew(session);
    const Bytes ukm32(32, 1);
    // 0x11 is the 2001 key, so KEG is refused with wrong_key, and the derive counter stays at 0
    // after both refusals.
    tveng::SecretObj secret = dealer.ops->derive_keg(&dealer, &priv, peer.data(), peer.size(),
                                                     ukm32.data(), ukm32.size());
    EXPECT_EQ(secret.inst, nullptr);
    EXPECT_TRUE(lastErrorIs(tveng::wrong_key));
    EXPECT_EQ(g_hooks.derives, 0);
    // Freed in reverse order of creation: dealer, key object, session.
    dealer.ops->free(&dealer);
    priv.ops->free(&priv);
    session.ops->free(&session);
}

// Algorithm and parameter set come from the key type and the parameter OIDs: the 512-bit vendor
// type reads no hash parameters (the software token stores Streebog-512's OID there, which is
// no GOST R 34.10 hash parameter set), while a CKK_GOSTR3410 key with that OID is refused.
TEST_F(TokenGostKeys, KeyTypesAndParameterOidsDecideTheAlgorithm) {
    // 0x15 is a 512-bit vendor-type key; it wraps with the algorithm and parameter set B from its
    // table row.
    EVP_PKEY* big = wrap(0x15);
    ASSERT_NE(big, nullptr) << errorQueueText();
    EXPECT_EQ(EVP_PKEY_get_base_id(big), NID_id_GostR3410_2012_512);
    EXPECT_EQ(curveOf(big), NID_id_tc26_gost_3410_2012_512_paramSetB);

    // The 0x13 public point lies on the curve that both rows name, so only the hash OID differs
    // between them.
    const Bytes value = publicLe(wrap(0x13));
    // DER encoding of an OID; a failed encoding leaves an empty value.
    auto der = [](const char* oid) {
        ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
        unsigned char* out = nullptr;
        const int length = i2d_ASN1_OBJECT(object, &out);
        Bytes bytes(out, out + (length > 0 ? length : 0));
        OPENSSL_free(out);
        ASN1_OBJECT_free(object);
        return bytes;
    };
    // On the same curve, a CKK_GOSTR3410 key wraps with the first hash OID and is refused with
    // unknown_oid for the second.
    struct Row {
        const char* hashOid;
        const char* curveOid;
        int reason;  // 0: wraps
    } rows[] = {
        {"1.2.643.7.1.1.2.2", "1.2.643.7.1.2.1.1.1", 0},
        {"1.2.643.7.1.1.2.3", "1.2.643.7.1.2.1.1.1", tveng::unknown_oid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.hashOid) + " " + row.curveOid);
        // A session object (CKA_TOKEN false) is created on the test's session, then wrapped
        // public-only with private handle 0.
        CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
        CK_KEY_TYPE type = CKK_GOSTR3410;
        CK_BBOOL no = CK_FALSE;
        Bytes hash = der(row.hashOid);
        Bytes curve = der(row.curveOid);
        Bytes point = value;
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_KEY_TYPE, &type, sizeof type},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_GOSTR3411_PARAMS, hash.data(), hash.size()},
                                {CKA_GOSTR3410_PARAMS, curve.data(), curve.size()},
                                {CKA_VALUE, point.data(), point.size()}};
        CK_OBJECT_HANDLE handle = 0;
        ASSERT_EQ(m_token.real->C_CreateObject(m_token.session, templ, 6, &handle), CKR_OK);
        tv_eng_p11_session* session = m_token.wrapSession();
        ERR_clear_error();
        openssl::EvpPkeyPtr key(tv_eng_p11_key_pair_wrap(session, 0, handle));
        tv_eng_p11_session_free(session);
        if (row.reason == 0) {
            EXPECT_TRUE(key) << errorQueueText();
        } else {
            EXPECT_FALSE(key);
            EXPECT_TRUE(lastErrorIs(row.reason));
        }
    }
}

// The software token refuses unknown curves itself: the recognition is checked directly.
TEST_F(TokenGostKeys, UnknownCurvesAndKeyTypesAreNotRecognised) {
    ASN1_OBJECT* object = OBJ_txt2obj("1.2.643.7.1.2.1.1.9", 1);
    unsigned char* out = nullptr;
    const int length = i2d_ASN1_OBJECT(object, &out);
    const Bytes unknownCurve(out, out + length);
    OPENSSL_free(out);
    ASN1_OBJECT_free(object);
    ERR_clear_error();
    // An OID the parameter set lookup does not know gives 0 and queues unknown_oid.
    EXPECT_EQ(tveng::gostParamsetOf(unknownCurve), 0);
    EXPECT_TRUE(lastErrorIs(tveng::unknown_oid));
    // CKK_GOSTR3411 is refused as a key type even with empty parameters.
    EXPECT_EQ(tveng::gostAlgorithmOf(CKK_GOSTR3411, Bytes()), 0);
    EXPECT_TRUE(lastErrorIs(tveng::unknown_key_type));
    // The 512-bit vendor type yields its algorithm even with the unknown curve OID.
    EXPECT_EQ(tveng::gostAlgorithmOf(CKK_TV_GOSTR3410_512, unknownCurve),
              NID_id_GostR3410_2012_512);
}

// A GOST key is made only while this engine serves the GOST ASN.1 methods.
TEST_F(TokenGostKeys, WrappingNeedsTheEngineAsDefaultForGostKeys) {
    // Without the engine's GOST ASN.1 methods, wrapping fails with engine_not_default. Making the
    // engine the default again lets the same key wrap.
    ENGINE_unregister_pkey_asn1_meths(m_engine);
    ERR_clear_error();
    EXPECT_EQ(wrap(0x13), nullptr);
    EXPECT_TRUE(lastErrorIs(tveng::engine_not_default));
    ASSERT_EQ(ENGINE_set_default_pkey_asn1_meths(m_engine), 1);
    EXPECT_NE(wrap(0x13), nullptr);
}

TEST_F(TokenGostKeys, InvalidatedKeyNoLongerSigns) {
    EVP_PKEY* key = wrap(0x14);
    ASSERT_NE(key, nullptr);
    const Bytes hash = randomBytes(64);
    // 128 bytes: two 64-byte halves of a 2012-512 signature.
    ASSERT_EQ(sign(key, hash).size(), 128u);
    EXPECT_EQ(tv_eng_p11_key_pair_invalidate(key), 1);
    ERR_clear_error();
    // After invalidation the key no longer signs and leaves an error queued.
    EXPECT_TRUE(sign(key, hash).empty());
    EXPECT_NE(ERR_peek_error(), 0u);
}

}  // namespace
