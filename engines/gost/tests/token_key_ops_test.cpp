// GOST key pairs generated on the software token sign and decrypt on the token through the
// engine: signatures verify in software and in libgcrypt, a PKCS#10 request passes certtool,
// key transport opens on the token, and an unsupported parameter set never reaches the token.
#include <gtest/gtest.h>

#include <gcrypt.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "gost-common/gost_asn1.h"
#include "gost_err.h"
#include "libp11.h"
#include "support/gost_keygen_params.h"
#include "gost_test_helpers.h"
#include "tv/openssl_handles.h"
#include "p11_session.h"

using gosttest::Bytes;
using gosttest::decryptKey;
using p11test::gostParams;
using p11test::kCryptoProA;
using p11test::kHash12_256;
using p11test::kHash12_512;
using p11test::kHash94;
using p11test::kTc26_512A;

namespace {

// A key kind as for signing, plus `gcryCurve`, the curve name handed to libgcrypt when it
// verifies.
struct KeyKind {
    const char* id;
    CK_KEY_TYPE type;
    const unsigned char* curve;
    size_t curveLen;
    const unsigned char* hash;
    size_t hashLen;
    int digestNid;
    const char* gcryCurve;
};

// Three kinds: a 2001 key with the 94 hash, a 2012 key with the 256-bit hash on CryptoPro-A, and a
// 512-bit key on tc26 A.
const KeyKind kKinds[] = {
    {"k2001", CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash94, sizeof kHash94,
     NID_id_GostR3411_94, "GOST2001-CryptoPro-A"},
    {"k256", CKK_GOSTR3410, kCryptoProA, sizeof kCryptoProA, kHash12_256, sizeof kHash12_256,
     NID_id_GostR3411_2012_256, "GOST2001-CryptoPro-A"},
    {"k512", CKK_TV_GOSTR3410_512, kTc26_512A, sizeof kTc26_512A, kHash12_512, sizeof kHash12_512,
     NID_id_GostR3411_2012_512, "GOST2012-512-tc26-A"},
};

// Counts the token calls the engine makes, passing them on to the real module.
CK_FUNCTION_LIST* g_real = nullptr;
// `g_calls` counts every wrapped token call and `g_destroyed` counts C_DestroyObject calls.
// `g_deriveParam` keeps the bytes of the last C_DeriveKey mechanism parameter. CountingCalls
// resets all three.
int g_calls = 0;
int g_destroyed = 0;
Bytes g_deriveParam;

CK_RV countSignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    ++g_calls;
    return g_real->C_SignInit(s, m, k);
}
CK_RV countSign(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR sig, CK_ULONG_PTR sl) {
    ++g_calls;
    return g_real->C_Sign(s, d, dl, sig, sl);
}

// The parameter is copied before forwarding, so a test can inspect it after the engine has
// finished.
CK_RV countDerive(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k, CK_ATTRIBUTE_PTR t,
                  CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    ++g_calls;
    const auto* param = static_cast<const unsigned char*>(m->pParameter);
    g_deriveParam.assign(param, param + m->ulParameterLen);
    return g_real->C_DeriveKey(s, m, k, t, n, out);
}
CK_RV countUnwrap(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k, CK_BYTE_PTR w,
                  CK_ULONG wl, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    ++g_calls;
    return g_real->C_UnwrapKey(s, m, k, w, wl, t, n, out);
}
CK_RV countGetAttribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    ++g_calls;
    return g_real->C_GetAttributeValue(s, o, t, n);
}
CK_RV countDestroy(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    ++g_calls;
    ++g_destroyed;
    return g_real->C_DestroyObject(s, o);
}

// Puts the counting function list under a token key's session for its lifetime.
class CountingCalls {
public:
    // Finds the key's session through the `p11_key_ref` stored at index 0 of the EC_KEY's ex_data.
    // Only the version and these six entries are set; the rest of the list stays zeroed from
    // `m_list{}`, so a scope suits only operations that use these calls.
    explicit CountingCalls(EVP_PKEY* key)
        : m_session(static_cast<p11_key_ref*>(
                        EC_KEY_get_ex_data(static_cast<const EC_KEY*>(EVP_PKEY_get0(key)), 0))
                        ->session) {
        m_list.version = m_session->functionList->version;
        m_list.C_DeriveKey = countDerive;
        m_list.C_UnwrapKey = countUnwrap;
        m_list.C_GetAttributeValue = countGetAttribute;
        m_list.C_DestroyObject = countDestroy;
        m_list.C_SignInit = countSignInit;
        m_list.C_Sign = countSign;
        g_real = m_session->functionList;
        g_calls = g_destroyed = 0;
        g_deriveParam.clear();
        // The counting list is installed only after `g_real` and the counters are set.
        m_session->functionList = &m_list;
    }
    // Restores the saved list. `g_real` is shared with LyingCalls, so only one of the two may be
    // active at a time.
    ~CountingCalls() { m_session->functionList = g_real; }

private:
    p11_session* m_session;
    CK_FUNCTION_LIST m_list{};
};

// A module that reports another length than it wrote for one output (C_Sign's, or the content
// key's CKA_VALUE), having written only what fits: the real module's answer, the length changed.
CK_ULONG g_lieLength = 0;
// Selects which call lies: `true` for C_Sign, `false` for a C_GetAttributeValue that reads one
// CKA_VALUE.
bool g_lieInSign = false;

// Only a successful call with a signature buffer is changed; size queries report the true length.
CK_RV lyingSign(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG dl, CK_BYTE_PTR sig, CK_ULONG_PTR sl) {
    const CK_RV rv = g_real->C_Sign(s, d, dl, sig, sl);
    if (rv == CKR_OK && sig != nullptr && g_lieInSign) {
        *sl = g_lieLength;
    }
    return rv;
}
// Lies only for a single-attribute CKA_VALUE read into a buffer, and only when the lie is not
// meant for C_Sign.
CK_RV lyingGetAttribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    const CK_RV rv = g_real->C_GetAttributeValue(s, o, t, n);
    if (rv == CKR_OK && n == 1 && t[0].type == CKA_VALUE && t[0].pValue != nullptr &&
        !g_lieInSign) {
        t[0].ulValueLen = g_lieLength;
    }
    return rv;
}

// Puts the lying function list under a token key's session for its lifetime.
class LyingCalls {
public:
    // Copies the whole real list and replaces two entries, so every other call reaches the module
    // as usual.
    LyingCalls(EVP_PKEY* key, bool inSign, CK_ULONG length)
        : m_session(static_cast<p11_key_ref*>(
                        EC_KEY_get_ex_data(static_cast<const EC_KEY*>(EVP_PKEY_get0(key)), 0))
                        ->session) {
        g_real = m_session->functionList;
        m_list = *g_real;
        m_list.C_Sign = lyingSign;
        m_list.C_GetAttributeValue = lyingGetAttribute;
        g_lieInSign = inSign;
        g_lieLength = length;
        m_session->functionList = &m_list;
    }
    ~LyingCalls() { m_session->functionList = g_real; }

private:
    p11_session* m_session;
    CK_FUNCTION_LIST m_list{};
};

// One-shot digest of `data` by nid; a failure is reported through EXPECT and the result is cut to
// the reported length.
Bytes digestOf(int nid, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_get_digestbynid(nid),
                         nullptr),
              1);
    out.resize(length);
    return out;
}

// libgcrypt's verdict on a signature (s||r big-endian) of a digest (read little-endian).
bool gcryptVerifies(EVP_PKEY* key, const char* curve, const Bytes& digest, const Bytes& sig) {
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    const size_t half = sig.size() / 2;
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y,
                                    nullptr);
    Bytes q(1 + 2 * half, 0x04);
    BN_bn2binpad(x, q.data() + 1, static_cast<int>(half));
    BN_bn2binpad(y, q.data() + 1 + half, static_cast<int>(half));
    BN_free(x);
    BN_free(y);
    Bytes e(digest.rbegin(), digest.rend());
    gcry_sexp_t pub = nullptr, data = nullptr, sv = nullptr;
    gcry_mpi_t r = nullptr, s = nullptr, m = nullptr;
    gcry_mpi_scan(&s, GCRYMPI_FMT_USG, sig.data(), half, nullptr);
    gcry_mpi_scan(&r, GCRYMPI_FMT_USG, sig.data() + half, half, nullptr);
    gcry_mpi_scan(&m, GCRYMPI_FMT_USG, e.data(), e.size(), nullptr);
    gcry_sexp_build(&pub, nullptr, "(public-key(ecc(curve %s)(q %b)))", curve,
                    static_cast<int>(q.size()), q.data());
    gcry_sexp_build(&data, nullptr, "(data(flags gost)(value %m))", m);
    gcry_sexp_build(&sv, nullptr, "(sig-val(gost(r %m)(s %m)))", r, s);
    const bool ok = gcry_pk_verify(sv, data, pub) == 0;
    gcry_sexp_release(pub);
    gcry_sexp_release(data);
    gcry_sexp_release(sv);
    gcry_mpi_release(r);
    gcry_mpi_release(s);
    gcry_mpi_release(m);
    return ok;
}

// The token key's public half as a plain software key.
openssl::EvpPkeyPtr softwareCopy(EVP_PKEY* key) {
    // A DER round trip through SubjectPublicKeyInfo yields a key with no token reference, so
    // verification runs in software. `cursor` is a separate pointer because `d2i_PUBKEY` moves it
    // forward. The result is empty on failure.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    const unsigned char* cursor = der;
    EVP_PKEY* copy = length > 0 ? d2i_PUBKEY(nullptr, &cursor, length) : nullptr;
    OPENSSL_free(der);
    return openssl::EvpPkeyPtr(copy);
}

Bytes encryptKey(EVP_PKEY* recipient, const Bytes& cek) {
    // Uses the usual two calls: the first with a null output asks for the length, the second
    // writes the key transport.
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(recipient, nullptr));
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, cek.data(), cek.size()), 1);
    Bytes out(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &length, cek.data(), cek.size()), 1);
    out.resize(length);
    return out;
}

class TokenKeyOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = gosttest::makeTestFolder("tvgost-tkeys");
        setenv("TV_SOFTTOKEN_DIR", m_dir.c_str(), 1);
        ASSERT_EQ(std::system((std::string(TV_SOFTTOKEN_UTIL) +
                               " create --slot 0 --so-pin 87654321 --pin 12345678 >/dev/null")
                                  .c_str()),
                  0);
        // Being static, this runs once per process; it loads the engine and initialises libgcrypt
        // through its version check.
        static bool loaded = ENGINE_load_tvgost() == 1 && gcry_check_version(nullptr) != nullptr;
        ASSERT_TRUE(loaded);
        m_ctx = PKCS11_CTX_new();
        ASSERT_EQ(PKCS11_CTX_load(m_ctx, TV_SOFTTOKEN_MODULE), 0);
        ASSERT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), 0);
        ASSERT_EQ(PKCS11_open_session(&m_slots[0]), 0);
        // Logged in once here, so `generate` needs no login of its own.
        ASSERT_EQ(PKCS11_login(&m_slots[0], 0, "12345678"), 0);
        ERR_clear_error();
    }

    void TearDown() override {
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
        std::system(("rm -rf " + m_dir).c_str());
    }

    // A new key pair on the token, as the OpenSSL key with its token key reference.
    EVP_PKEY* generate(const KeyKind& kind) {
        const PKCS11_keygen_params_st params =
            gostParams(kind.type, kind.curve, kind.curveLen, kind.hash, kind.hashLen, kind.id,
                       PKCS11_KEYGEN_FLAG_EXCHANGE);
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PKCS11_enum_keys(m_slots[0].token, &keys, &count), 0);
        EXPECT_EQ(PKCS11_generate_gost_key(m_slots[0].token, &params), 0);
        PKCS11_KEY* key = PKCS11_find_key_by_id(m_slots[0].token, params.id, params.idLen);
        // The result is null if no key with the new id is found.
        EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
        EXPECT_NE(pkey, nullptr) << kind.id;
        return pkey;
    }

    std::string m_dir;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

}  // namespace

TEST_F(TokenKeyOpsTest, TokenSignaturesVerifyInSoftwareAndLibgcrypt) {
    Bytes data(5000);
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    for (const KeyKind& kind : kKinds) {
        EVP_PKEY* key = generate(kind);
        ASSERT_NE(key, nullptr);
        // The token reference at ex_data index 0 must be present, since CountingCalls and
        // LyingCalls read the session from it.
        ASSERT_NE(EC_KEY_get_ex_data(static_cast<const EC_KEY*>(EVP_PKEY_get0(key)), 0), nullptr);
        const EVP_MD* md = EVP_get_digestbynid(kind.digestNid);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, md, nullptr, key), 1);
        size_t length = 0;
        // A 512-bit key signs with 128 bytes; every other kind signs with 64.
        const size_t expected = kind.type == CKK_TV_GOSTR3410_512 ? 128 : 64;
        Bytes sig;
        {
            CountingCalls counting(key);
            // The size query does not reach the token; signing is one C_SignInit and one C_Sign.
            ASSERT_EQ(EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()), 1);
            EXPECT_EQ(length, expected);
            EXPECT_EQ(g_calls, 0);
            sig.resize(length);
            ASSERT_EQ(EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size()), 1)
                << kind.id;
            EXPECT_EQ(g_calls, 2);
        }
        EVP_MD_CTX_free(ctx);
        ASSERT_EQ(length, expected);

        openssl::EvpPkeyPtr pub = softwareCopy(key);
        ASSERT_TRUE(pub);
        ctx = EVP_MD_CTX_new();
        ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pub.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()), 1)
            << kind.id;
        EVP_MD_CTX_free(ctx);
        // libgcrypt verifies against a software digest of the same data.
        EXPECT_TRUE(gcryptVerifies(pub.get(), kind.gcryCurve, digestOf(kind.digestNid, data), sig))
            << kind.id;
    }
}

TEST_F(TokenKeyOpsTest, RequestSignedOnTokenPassesCerttool) {
    // Only the two 2012 kinds are tried here.
    for (const KeyKind& kind : {kKinds[1], kKinds[2]}) {
        EVP_PKEY* key = generate(kind);
        ASSERT_NE(key, nullptr);
        X509_REQ* req = X509_REQ_new();
        X509_NAME* name = X509_REQ_get_subject_name(req);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("token"), -1, -1, 0);
        ASSERT_EQ(X509_REQ_set_pubkey(req, key), 1);
        ASSERT_GT(X509_REQ_sign(req, key, EVP_get_digestbynid(kind.digestNid)), 0) << kind.id;
        const std::string path = m_dir + "/" + kind.id + ".csr";
        FILE* out = std::fopen(path.c_str(), "w");
        PEM_write_X509_REQ(out, req);
        std::fclose(out);
        X509_REQ_free(req);
        FILE* pipe = popen(("certtool --crq-info --infile " + path + " 2>&1").c_str(), "r");
        std::string text;
        char buffer[4096];
        size_t got;
        // Reads certtool's merged output until end of file; only its text is checked, not its exit
        // status.
        while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            text.append(buffer, got);
        }
        pclose(pipe);
        EXPECT_NE(text.find("Self signature: verified"), std::string::npos) << text;
    }
}

// The transport naming CryptoPro-B, which the token does not take for the KEK.
Bytes withParamSetB(const Bytes& transport) {
    // Parses the transport, replaces the cipher OID in its key agreement info with CryptoPro-B,
    // and encodes it again.
    const unsigned char* cursor = transport.data();
    GOST_KEY_TRANSPORT* gkt =
        d2i_GOST_KEY_TRANSPORT(nullptr, &cursor, static_cast<long>(transport.size()));
    EXPECT_NE(gkt, nullptr);
    ASN1_OBJECT_free(gkt->key_agreement_info->cipher);
    gkt->key_agreement_info->cipher = OBJ_nid2obj(NID_id_Gost28147_89_CryptoPro_B_ParamSet);
    unsigned char* der = nullptr;
    const int derLen = i2d_GOST_KEY_TRANSPORT(gkt, &der);
    GOST_KEY_TRANSPORT_free(gkt);
    const Bytes changed(der, der + derLen);
    OPENSSL_free(der);
    return changed;
}

TEST_F(TokenKeyOpsTest, KeyTransportOpensOnTheToken) {
    for (const KeyKind& kind : kKinds) {
        EVP_PKEY* key = generate(kind);
        ASSERT_NE(key, nullptr);
        openssl::EvpPkeyPtr pub = softwareCopy(key);
        Bytes cek(32);
        RAND_bytes(cek.data(), 32);
        // The transport is made in software against the public copy, and then opened on the token.
        const Bytes transport = encryptKey(pub.get(), cek);
        const Bytes paramB = withParamSetB(transport);
        Bytes out;
        {
            CountingCalls counting(key);
            EXPECT_EQ(decryptKey(key, transport, out), 1) << kind.id;
            EXPECT_EQ(out, cek) << kind.id;
            EXPECT_EQ(g_destroyed, 2);  // both temporary keys
            // The 2001 kind is skipped here; for the other two kinds the head of the derive
            // parameter is compared.
            if (kind.type == CKK_TV_GOSTR3410_512 || std::strcmp(kind.id, "k256") == 0) {
                // kdf code 0xD4321025, then the public key's length, both little-endian
                const unsigned char pubLen = kind.type == CKK_TV_GOSTR3410_512 ? 128 : 64;
                const Bytes head = {0x25, 0x10, 0x32, 0xD4, pubLen, 0, 0, 0};
                ASSERT_GE(g_deriveParam.size(), head.size());
                EXPECT_EQ(Bytes(g_deriveParam.begin(), g_deriveParam.begin() + 8), head);
            }
            EXPECT_NE(decryptKey(key, transport, out, 31), 1);
            // Reset so the check below sees only the CryptoPro-B attempt; it must fail before any
            // token call.
            g_calls = 0;
            EXPECT_NE(decryptKey(key, paramB, out), 1);
            EXPECT_EQ(g_calls, 0) << kind.id;
        }
        // The session is still usable afterwards.
        EXPECT_EQ(decryptKey(key, transport, out), 1);
        EXPECT_EQ(out, cek);
    }
}

// Signing a request (the page's PKCS#10 path) and a digest, and opening a key transport, on the
// token: a module answer of another length than the signature or the 32-byte content key is
// refused, instead of handing on bytes past the buffer or never written.
TEST_F(TokenKeyOpsTest, TokenAnswersOfAnotherLengthAreRefused) {
    struct Case {
        const char* what;
        bool inSign;
        CK_ULONG length;
    };
    const Case cases[] = {
        {"signature past its 128-byte buffer", true, 4000},
        {"signature of 3 bytes", true, 3},
        {"content key of 5 bytes", false, 5},
        {"content key past its buffer", false, 4000},
    };
    // Only the 512-bit kind is used, so an honest signature is 128 bytes.
    EVP_PKEY* key = generate(kKinds[2]);
    ASSERT_NE(key, nullptr);
    openssl::EvpPkeyPtr pub = softwareCopy(key);
    // A fixed content key; `run` compares the opened key with it.
    const Bytes cek(32, 0x3C);
    const Bytes transport = encryptKey(pub.get(), cek);
    // -1 refused, 0 done with another output, 1 done right.
    const auto run = [&](bool inSign) {
        if (!inSign) {
            Bytes out;
            // The content key is opened by the helper with 64 as its last argument.
            if (decryptKey(key, transport, out, 64) != 1) {
                return -1;
            }
            return out == cek ? 1 : 0;
        }
        openssl::X509ReqPtr req(X509_REQ_new());
        X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("token"), -1, -1, 0);
        if (X509_REQ_set_pubkey(req.get(), key) != 1 ||
            X509_REQ_sign(req.get(), key, EVP_get_digestbynid(kKinds[2].digestNid)) <= 0) {
            return -1;
        }
        const ASN1_BIT_STRING* signature = nullptr;
        X509_REQ_get0_signature(req.get(), &signature, nullptr);
        // An honest run gives a 128-byte signature; any other length counts as 0.
        return signature != nullptr && ASN1_STRING_length(signature) == 128 ? 1 : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The honest run must succeed first; under the lie the operation must be refused (-1), not
        // finish with other bytes (0).
        EXPECT_EQ(run(c.inSign), 1);
        {
            LyingCalls lying(key, c.inSign, c.length);
            EXPECT_EQ(run(c.inSign), -1);
        }
        ERR_clear_error();
    }
}
