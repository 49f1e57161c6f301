// Digests computed on the software token through the engine's session and hashing mode equal the
// software ones; copies share one token operation (OpenSSL copies before every signature's final),
// so requests, certificates and CMS signatures made with token hashing pass GnuTLS's certtool.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine.h"
#include "gost_err.h"
#include "support/gost_keygen_params.h"
#include "gost_test_helpers.h"
#include "libp11.h"

using gosttest::Bytes;

namespace {

// Runs one init, update and final with the digest found by `nid` and returns the bytes the final
// reports. After `tokenMode()` these calls go through the engine to the token. Any failed step
// gives an empty result, so the tests read an empty vector as a refusal. The buffer starts at
// EVP_MAX_MD_SIZE and is cut to the reported length, for example 32 bytes for the 2012-256 hash.
Bytes digest(int nid, const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The `&&` chain stops at the first failure, so a failed init never calls update or final, and
    // the counters stop there too.
    const bool ok = EVP_DigestInit_ex(ctx, EVP_get_digestbynid(nid), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    out.resize(ok ? length : 0);
    return out;
}

// Drains the whole error queue and reports whether any entry in it comes from the engine's library
// with `reason`. The queue is always empty afterwards, so later checks start clean.
bool lastErrorIs(int reason) {
    bool found = false;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        found = found || (ERR_GET_LIB(code) == ERR_TVGE_lib() && ERR_GET_REASON(code) == reason);
    }
    return found;
}

// Counts the digest calls that reach the token, passing them on to the real module.
CK_FUNCTION_LIST* g_real = nullptr;
// Reset by `resetCounts()` just before the operation being measured. `g_real` must be set in SetUp
// before the engine can reach any of the wrappers below.
int g_inits = 0;
int g_updates = 0;
int g_finals = 0;

// Each wrapper counts the call and then forwards it, so the real module still does the hashing.
CK_RV countDigestInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m) {
    ++g_inits;
    return g_real->C_DigestInit(s, m);
}
CK_RV countDigestUpdate(CK_SESSION_HANDLE s, CK_BYTE_PTR d, CK_ULONG n) {
    ++g_updates;
    return g_real->C_DigestUpdate(s, d, n);
}
CK_RV countDigestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR n) {
    ++g_finals;
    return g_real->C_DigestFinal(s, out, n);
}

// 0, or the length C_DigestFinal reports instead of the one it wrote.
CK_ULONG g_finalLie = 0;

// Goes through `countDigestFinal`, so a lying final is still counted. Only the reported length
// changes, and only after a successful call that had an output buffer. Length queries with a null
// buffer pass through as the module answered them.
CK_RV lyingDigestFinal(CK_SESSION_HANDLE s, CK_BYTE_PTR out, CK_ULONG_PTR n) {
    const CK_RV rv = countDigestFinal(s, out, n);
    if (rv == CKR_OK && out != nullptr && g_finalLie != 0) {
        *n = g_finalLie;
    }
    return rv;
}

void resetCounts() {
    g_inits = g_updates = g_finals = 0;
}

// One kind of token key pair. `id` is both the token key id and the file name stem. The type,
// curve and hash parameters go to `gostParams`, and `digestNid` picks the digest used to sign.
struct SignKind {
    const char* id;
    CK_KEY_TYPE type;
    const unsigned char* curve;
    size_t curveLen;
    const unsigned char* hash;
    size_t hashLen;
    int digestNid;
};

const SignKind kSignKinds[] = {
    {"k256", CKK_GOSTR3410, p11test::kCryptoProA, sizeof p11test::kCryptoProA, p11test::kHash12_256,
     sizeof p11test::kHash12_256, NID_id_GostR3411_2012_256},
    {"k512", CKK_TV_GOSTR3410_512, p11test::kTc26_512A, sizeof p11test::kTc26_512A,
     p11test::kHash12_512, sizeof p11test::kHash12_512, NID_id_GostR3411_2012_512},
};

class TokenDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = gosttest::makeTestFolder("tvgost-token");
        // Must be set before `PKCS11_CTX_load`, so that the software token loaded there uses this
        // test's freshly created folder.
        setenv("TV_SOFTTOKEN_DIR", m_dir.c_str(), 1);
        ASSERT_EQ(std::system((std::string(TV_SOFTTOKEN_UTIL) +
                               " create --slot 0 --so-pin 87654321 --pin 12345678 >/dev/null")
                                  .c_str()),
                  0);
        // Being static, the engine is loaded once per process; every later SetUp reuses the first
        // result.
        static bool loaded = ENGINE_load_tvgost() == 1;
        ASSERT_TRUE(loaded);
        m_engine = ENGINE_by_id("tvgost");
        ASSERT_EQ(ENGINE_init(m_engine), 1);
        // Makes the engine the default for every method, so the nid lookups in `digest()` and in
        // the signing calls resolve to the engine's digests.
        ASSERT_EQ(ENGINE_set_default(m_engine, ENGINE_METHOD_ALL), 1);
        m_ctx = PKCS11_CTX_new();
        ASSERT_EQ(PKCS11_CTX_load(m_ctx, TV_SOFTTOKEN_MODULE), 0);
        ASSERT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), 0);
        ASSERT_EQ(PKCS11_open_session(&m_slots[0]), 0);
        // Only the function list pointer and the session handle are kept; the record itself is
        // released with `OPENSSL_free` right away.
        PKCS11_session_ref* ref = PKCS11_get_session_ref(&m_slots[0]);
        ASSERT_NE(ref, nullptr);
        g_real = ref->functionList;
        // A full copy of the real list with only the three digest entries replaced, so every other
        // call reaches the module unchanged.
        m_counting = *g_real;
        m_counting.C_DigestInit = countDigestInit;
        m_counting.C_DigestUpdate = countDigestUpdate;
        m_counting.C_DigestFinal = lyingDigestFinal;
        m_session = ref->session;
        OPENSSL_free(ref);
        resetCounts();
    }

    void TearDown() override {
        // Puts the engine back to hash type 0 and a null session before the slots and the module
        // are released, so the engine is not left using them.
        ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
        ENGINE_ctrl_cmd(m_engine, "SET_SESSION", 0, nullptr, nullptr, 0);
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
        ENGINE_finish(m_engine);
        ENGINE_free(m_engine);
        std::system(("rm -rf " + m_dir).c_str());
    }

    // Token hashing through the counting function list on the slot's session; the engine owns the
    // session record it is handed.
    void tokenMode() {
        // `OPENSSL_malloc` is used because the engine takes over the record. Each call hands over
        // a new record. The session is set before hash type 1 is switched on.
        auto* counted =
            static_cast<PKCS11_session_ref*>(OPENSSL_malloc(sizeof(PKCS11_session_ref)));
        ASSERT_NE(counted, nullptr);
        *counted = {&m_counting, m_session};
        ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_SESSION", 0, counted, nullptr, 0), 1);
        ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 1, nullptr, nullptr, 0), 1);
    }

    // A new GOST key pair on the token, as the OpenSSL key whose signatures run on the token.
    EVP_PKEY* generate(const SignKind& kind) {
        // Key generation needs a user login on the slot.
        EXPECT_EQ(PKCS11_login(&m_slots[0], 0, "12345678"), 0);
        const PKCS11_keygen_params_st params = p11test::gostParams(
            kind.type, kind.curve, kind.curveLen, kind.hash, kind.hashLen, kind.id);
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        EXPECT_EQ(PKCS11_enum_keys(m_slots[0].token, &keys, &count), 0);
        EXPECT_EQ(PKCS11_generate_gost_key(m_slots[0].token, &params), 0);
        PKCS11_KEY* key = PKCS11_find_key_by_id(m_slots[0].token, params.id, params.idLen);
        // The result is null if no key with the new id is found, and callers assert on that.
        return key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    }

    std::string m_dir;
    ENGINE* m_engine = nullptr;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
    // The session records handed to the engine point at this copy, so it must stay alive for as
    // long as token mode is on; being a fixture member, it lasts the whole test.
    CK_FUNCTION_LIST m_counting{};
    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

// The command's output followed by its exit status.
std::string runStatus(const std::string& command) {
    // Runs the command in a subshell, merges stderr into the output and appends `status=N`, so a
    // test can check both the tool's words and its exit code.
    return gosttest::run("(" + command + ") 2>&1; echo \"status=$?\"");
}

template <typename Write>
std::string writePem(const std::string& path, Write write) {
    // The writer must return 1. The file is closed before its path is returned, so certtool reads
    // the complete file.
    FILE* out = std::fopen(path.c_str(), "w");
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(write(out), 1);
    std::fclose(out);
    return path;
}

}  // namespace

TEST_F(TokenDigestTest, TokenDigestsEqualSoftwareDigests) {
    // The software digests are taken before `tokenMode()`; after it, the same nids hash on the
    // token.
    const std::string data(100000, 'q');
    const int nids[] = {NID_id_GostR3411_94, NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512};
    std::vector<Bytes> software;
    for (const int nid : nids) {
        software.push_back(digest(nid, data));
        ASSERT_FALSE(software.back().empty());
    }
    tokenMode();
    // Each token digest must equal its software twin and cost exactly one C_DigestInit and one
    // C_DigestFinal.
    for (size_t i = 0; i < 3; ++i) {
        resetCounts();
        EXPECT_EQ(digest(nids[i], data), software[i]) << nids[i];
        EXPECT_EQ(g_inits, 1);
        EXPECT_EQ(g_finals, 1);
    }
}

TEST_F(TokenDigestTest, TokenModeWithoutSessionFails) {
    // Hash type 1 without a session: the digest must come back empty with a NO_SESSION error.
    // Clearing the queue first keeps older errors from counting.
    ASSERT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 1, nullptr, nullptr, 0), 1);
    ERR_clear_error();
    EXPECT_TRUE(digest(NID_id_GostR3411_2012_256, "x").empty());
    EXPECT_TRUE(lastErrorIs(TVGE_R_NO_SESSION));
}

// Both finals of a copied context give the digest, whichever runs first; the token sees one final.
TEST_F(TokenDigestTest, CopiedTokenDigestGivesTheDigestFromBothFinals) {
    for (const int nid :
         {NID_id_GostR3411_2012_256, NID_id_GostR3411_2012_512, NID_id_GostR3411_94}) {
        for (const bool copyFirst : {true, false}) {
            const Bytes expected = digest(nid, "abcdef");
            tokenMode();
            resetCounts();
            EVP_MD_CTX* ctx = EVP_MD_CTX_new();
            ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(nid), nullptr), 1);
            ASSERT_EQ(EVP_DigestUpdate(ctx, "abc", 3), 1);
            ASSERT_EQ(EVP_DigestUpdate(ctx, "def", 3), 1);
            EVP_MD_CTX* copy = EVP_MD_CTX_new();
            ASSERT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 1) << nid;
            Bytes first(EVP_MAX_MD_SIZE), second(EVP_MAX_MD_SIZE);
            unsigned int firstLength = 0, secondLength = 0;
            // The context finalised first is freed before the second final runs, so the second
            // result cannot rely on the first context still existing.
            EXPECT_EQ(EVP_DigestFinal_ex(copyFirst ? copy : ctx, first.data(), &firstLength), 1);
            EVP_MD_CTX_free(copyFirst ? copy : ctx);
            EXPECT_EQ(EVP_DigestFinal_ex(copyFirst ? ctx : copy, second.data(), &secondLength), 1);
            EVP_MD_CTX_free(copyFirst ? ctx : copy);
            first.resize(firstLength);
            second.resize(secondLength);
            EXPECT_EQ(first, expected) << nid;
            EXPECT_EQ(second, expected) << nid;
            // Two finals cost one token init and one token final: the second final is given the
            // digest without asking the token again.
            EXPECT_EQ(g_inits, 1);
            EXPECT_EQ(g_finals, 1);
            ENGINE_ctrl_cmd(m_engine, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
        }
    }
}

// Feeding one sharer while another still holds the open operation would change the other's digest
// behind its back, so it is refused; once the copy is gone the original goes on.
TEST_F(TokenDigestTest, SharedOpenTokenDigestRefusesMoreDataUntilAlone) {
    // Computed in software, before `tokenMode()`.
    const Bytes expected = digest(NID_id_GostR3411_2012_256, "abcdef");
    tokenMode();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "abc", 3), 1);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 1);
    ERR_clear_error();
    // While the copy is alive, feeding either context is refused with DIGEST_SHARED.
    EXPECT_EQ(EVP_DigestUpdate(copy, "x", 1), 0);
    EXPECT_TRUE(lastErrorIs(TVGE_R_DIGEST_SHARED));
    EXPECT_EQ(EVP_DigestUpdate(ctx, "x", 1), 0);
    // With the copy freed, the original holds the operation alone and may be fed again. The result
    // equals the software digest of "abcdef", which shows the refused "x" bytes never reached the
    // token.
    EVP_MD_CTX_free(copy);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "def", 3), 1);
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &length), 1);
    out.resize(length);
    EXPECT_EQ(out, expected);
    EVP_MD_CTX_free(ctx);
}

TEST_F(TokenDigestTest, AbandonedTokenDigestIsClosed) {
    // Both contexts are freed without a final. PKCS#11 allows only one active digest operation per
    // session, so the next digest on this session succeeds only if that operation was ended.
    tokenMode();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, "abc", 3), 1);
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_MD_CTX_copy_ex(copy, ctx), 1);
    EVP_MD_CTX_free(copy);
    EVP_MD_CTX_free(ctx);  // never finalised
    ERR_clear_error();
    // The token's digest operation was closed, so the next one starts.
    EXPECT_FALSE(digest(NID_id_GostR3411_2012_256, "abc").empty());
}

TEST_F(TokenDigestTest, RequestSignedWithTokenHashingPassesCerttool) {
    for (const SignKind& kind : kSignKinds) {
        EVP_PKEY* key = generate(kind);
        ASSERT_NE(key, nullptr) << kind.id;
        X509_REQ* req = X509_REQ_new();
        X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("token hashing"), -1, -1,
                                   0);
        ASSERT_EQ(X509_REQ_set_pubkey(req, key), 1);
        // Token mode and the counter reset come after key generation and `set_pubkey`, so only the
        // signing calls are counted.
        tokenMode();
        resetCounts();
        ASSERT_GT(X509_REQ_sign(req, key, EVP_get_digestbynid(kind.digestNid)), 0) << kind.id;
        EXPECT_EQ(g_inits, 1) << kind.id;
        // The request body may reach the token in one update or in several, so only a lower bound
        // is checked.
        EXPECT_GE(g_updates, 1) << kind.id;
        EXPECT_EQ(g_finals, 1) << kind.id;
        const std::string path = writePem(m_dir + "/" + kind.id + ".csr", [req](FILE* out) {
            return PEM_write_X509_REQ(out, req);
        });
        X509_REQ_free(req);
        // certtool must report a verified self-signature and exit with status 0.
        const std::string text = runStatus("certtool --crq-info --infile " + path);
        EXPECT_NE(text.find("Self signature: verified"), std::string::npos) << text;
        EXPECT_NE(text.find("status=0"), std::string::npos) << text;
    }
}

TEST_F(TokenDigestTest, CmsSignatureWithTokenHashingPassesCerttool) {
    for (const SignKind& kind : kSignKinds) {
        EVP_PKEY* key = generate(kind);
        ASSERT_NE(key, nullptr) << kind.id;
        const EVP_MD* md = EVP_get_digestbynid(kind.digestNid);
        // Token hashing is on for both the certificate signature and the CMS signature below.
        tokenMode();

        X509* cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("token signer"), -1, -1,
                                   0);
        // The certificate is self-issued, which lets it act as its own CA in the certtool check.
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
        X509_set_pubkey(cert, key);
        resetCounts();
        // Signing the certificate costs exactly one token final.
        ASSERT_GT(X509_sign(cert, key, md), 0) << kind.id;
        EXPECT_EQ(g_finals, 1) << kind.id;

        const std::string content = "signed with the digest made on the token\n";
        BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
        resetCounts();
        CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_BINARY);
        BIO_free(data);
        ASSERT_NE(cms, nullptr) << kind.id;
        // The content's digest and the signed attributes' digest.
        EXPECT_EQ(g_inits, 2) << kind.id;
        EXPECT_EQ(g_finals, 2) << kind.id;

        const std::string certPath = writePem(m_dir + "/" + kind.id + ".crt", [cert](FILE* out) {
            return PEM_write_X509(out, cert);
        });
        const std::string sigPath = m_dir + "/" + kind.id + ".p7s";
        BIO* out = BIO_new_file(sigPath.c_str(), "w");
        // The signature is written as DER, which is why certtool is given `--inder`.
        ASSERT_EQ(i2d_CMS_bio(out, cms), 1);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        X509_free(cert);
        const std::string text = runStatus("certtool --p7-verify --load-ca-certificate " +
                                           certPath + " --inder --infile " + sigPath);
        EXPECT_NE(text.find("Signature status: ok"), std::string::npos) << text;
        EXPECT_NE(text.find("status=0"), std::string::npos) << text;
    }
}

// A digest the token reports with another length than its hash's is refused, not handed on short
// or padded with bytes the token never wrote.
TEST_F(TokenDigestTest, TokenDigestOfAnotherLengthIsRefused) {
    // Reported lengths both below and above the real size (32 bytes for 2012-256, 64 bytes for
    // 2012-512), including 4000, which is far past EVP_MAX_MD_SIZE.
    struct Case {
        int nid;
        CK_ULONG reported;
    };
    const Case cases[] = {
        {NID_id_GostR3411_2012_256, 3},
        {NID_id_GostR3411_2012_256, 64},
        {NID_id_GostR3411_2012_512, 32},
        {NID_id_GostR3411_2012_512, 4000},
    };
    tokenMode();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nid) + " reported as " + std::to_string(c.reported));
        // An honest digest first shows the token still works; then the same digest with a false
        // length must come back empty. `g_finalLie` is global and not reset in SetUp, so it is
        // cleared again after each case.
        g_finalLie = 0;
        EXPECT_FALSE(digest(c.nid, "abc").empty());
        g_finalLie = c.reported;
        EXPECT_TRUE(digest(c.nid, "abc").empty());
        g_finalLie = 0;
        ERR_clear_error();
    }
}
