// PKCS#11's rules for what a session does around its operations: a context-specific login with no
// operation to confirm, a forked child that starts afresh, a length query that answers only its
// own input, mechanism parameters refused when an operation starts, and a logout that ends what
// the keys began; and a token label that another program wrote, as clients are shown it.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "failing_storage.h"
#include "p11_client.h"
#include "token_state.h"

namespace softtoken_test {
namespace {

class SessionRulesTest : public ModuleTest {
protected:
    void start() {
        makeToken(0, "rules");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        m_s = openSession(0, true);
        gostKeyPair(m_s, m_pub, m_priv);
    }

    CK_RV verify(const std::string& data, const Bytes& signature) {
        CK_MECHANISM mech{CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12, nullptr, 0};
        const CK_RV rv = m_f->C_VerifyInit(m_s, &mech, m_pub);
        if (rv != CKR_OK) {
            return rv;
        }
        return m_f->C_Verify(m_s, bytes(data), data.size(), const_cast<CK_BYTE*>(signature.data()),
                             signature.size());
    }

    static CK_BYTE* bytes(const std::string& text) {
        return reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data()));
    }

    CK_SESSION_HANDLE m_s = 0;
    CK_OBJECT_HANDLE m_pub = 0;
    CK_OBJECT_HANDLE m_priv = 0;
};

// A context-specific login confirms the PIN for the operation just started: with none there is
// nothing to confirm, and no try is spent. Three wrong PINs used to lock the user's PIN.
TEST_F(SessionRulesTest, AContextLoginWithoutAnOperationSpendsNoTry) {
    start();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(login(m_s, CKU_CONTEXT_SPECIFIC, "00000000"), CKR_OPERATION_NOT_INITIALIZED);
    }
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 10u);
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(m_f->C_SignInit(m_s, &mech, m_priv), CKR_OK);
    EXPECT_EQ(login(m_s, CKU_CONTEXT_SPECIFIC, kUserPin), CKR_OK);
}

// A forked child initialises the module afresh and logs in itself; a thread of the parent inside
// the module at the fork does not keep the child waiting. The child used to hang in C_Initialize
// then, and else to be told the module was initialised already, and to sign with the parent's
// login.
TEST_F(SessionRulesTest, AForkedChildStartsAfreshAndLogsInItself) {
    start();
    EXPECT_EQ(
        runInChild([&] {
            std::string failures = expectRv("C_Initialize", m_f->C_Initialize(nullptr), CKR_OK);
            CK_SESSION_INFO info;
            failures += expectRv("the parent's session", m_f->C_GetSessionInfo(m_s, &info),
                                 CKR_SESSION_HANDLE_INVALID);
            CK_SESSION_HANDLE s = 0;
            failures += expectRv(
                "C_OpenSession",
                m_f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
                CKR_OK);
            if (findOne(s, CKO_PRIVATE_KEY) != 0) {
                failures += "the private key is seen before the child's login\n";
            }
            failures += expectRv("login", login(s, CKU_USER, kUserPin), CKR_OK);
            CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
            failures += expectRv(
                "sign", signData(m_f, s, findOne(s, CKO_PRIVATE_KEY), mech, Bytes(32, 1)), CKR_OK);
            m_f->C_Finalize(nullptr);
            return failures;
        }).failures,
        "");

    // Forks while another thread signs, most of the time inside the module.
    const CK_SESSION_HANDLE busy = openSession(0, false);
    std::atomic<bool> stop{false};
    std::atomic<int> signatures{0};
    std::thread signer([&] {
        CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
        while (!stop) {
            signatures += signData(m_f, busy, m_priv, mech, Bytes(32, 2)) == CKR_OK;
        }
    });
    while (signatures == 0) {
        std::this_thread::yield();
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(runInChild([&] {
                      alarm(120);  // a child that hangs ends, and is told as one ended abnormally
                      std::string failures =
                          expectRv("C_Initialize", m_f->C_Initialize(nullptr), CKR_OK);
                      m_f->C_Finalize(nullptr);
                      return failures;
                  }).failures,
                  "")
            << "fork " << i;
    }
    stop = true;
    signer.join();
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(signData(m_f, m_s, m_priv, mech, Bytes(32, 3)), CKR_OK);
}

// The result of a length query answers the call that fetches it with the same input only: other
// data is signed or digested itself. The signature of "hello" used to come back for the second
// call's data. More input after a query (an update) is taken too.
TEST_F(SessionRulesTest, ALengthQueryAnswersOnlyItsOwnInput) {
    start();
    const std::string asked = "hello";
    const std::string meant = "pay 100 to Bob";
    CK_MECHANISM sign{CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12, nullptr, 0};
    ASSERT_EQ(m_f->C_SignInit(m_s, &sign, m_priv), CKR_OK);
    CK_ULONG len = 0;
    ASSERT_EQ(m_f->C_Sign(m_s, bytes(asked), asked.size(), nullptr, &len), CKR_OK);
    Bytes signature(len);
    ASSERT_EQ(m_f->C_Sign(m_s, bytes(meant), meant.size(), signature.data(), &len), CKR_OK);
    EXPECT_EQ(verify(meant, signature), CKR_OK);
    EXPECT_EQ(verify(asked, signature), CKR_SIGNATURE_INVALID);

    ASSERT_EQ(m_f->C_SignInit(m_s, &sign, m_priv), CKR_OK);
    ASSERT_EQ(m_f->C_SignUpdate(m_s, bytes(meant), 4), CKR_OK);
    ASSERT_EQ(m_f->C_SignFinal(m_s, nullptr, &len), CKR_OK);
    EXPECT_EQ(m_f->C_SignUpdate(m_s, bytes(meant) + 4, meant.size() - 4), CKR_OK);
    EXPECT_EQ(m_f->C_SignFinal(m_s, signature.data(), &len), CKR_OK);
    EXPECT_EQ(verify(meant, signature), CKR_OK);

    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(m_f->C_DigestInit(m_s, &sha256), CKR_OK);
    ASSERT_EQ(m_f->C_Digest(m_s, bytes(asked), asked.size(), nullptr, &len), CKR_OK);
    Bytes digest(len);
    ASSERT_EQ(m_f->C_Digest(m_s, bytes(meant), meant.size(), digest.data(), &len), CKR_OK);
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(meant.data(), meant.size(), expected.data(), &size, EVP_sha256(), nullptr),
              1);
    expected.resize(size);
    EXPECT_EQ(digest, expected);
}

// A length query of an update (no output buffer) takes no input: the call with the buffer brings
// it, as PKCS#11's two calls have it. The input used to be taken twice (16 bytes out for 8 in).
TEST_F(SessionRulesTest, ALengthQueryOfAnUpdateTakesNoInput) {
    start();
    CK_MECHANISM gen{CKM_GOST28147_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(m_f->C_GenerateKey(m_s, &gen, nullptr, 0, &key), CKR_OK);
    CK_MECHANISM ecb{CKM_GOST28147_ECB, nullptr, 0};
    Bytes plain(8, 'p');
    Bytes cipher(8);
    CK_ULONG len = cipher.size();
    ASSERT_EQ(m_f->C_EncryptInit(m_s, &ecb, key), CKR_OK);
    ASSERT_EQ(m_f->C_Encrypt(m_s, plain.data(), plain.size(), cipher.data(), &len), CKR_OK);

    using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    using Update = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using Final = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
    const struct {
        const char* what;
        Init init;
        Update update;
        Final final;
        Bytes& in;
        const Bytes& out;
    } cases[] = {
        {"encrypt", m_f->C_EncryptInit, m_f->C_EncryptUpdate, m_f->C_EncryptFinal, plain, cipher},
        {"decrypt", m_f->C_DecryptInit, m_f->C_DecryptUpdate, m_f->C_DecryptFinal, cipher, plain},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.init(m_s, &ecb, key), CKR_OK) << c.what;
        Bytes out(64);
        len = 99;
        EXPECT_EQ(c.update(m_s, c.in.data(), c.in.size(), nullptr, &len), CKR_OK) << c.what;
        EXPECT_EQ(len, 0u) << c.what;
        len = out.size();
        EXPECT_EQ(c.update(m_s, c.in.data(), c.in.size(), out.data(), &len), CKR_OK) << c.what;
        len = out.size();
        EXPECT_EQ(c.final(m_s, out.data(), &len), CKR_OK) << c.what;
        out.resize(len);
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// A single-part call does not end a multi-part operation, nor a multi-part call one begun by a
// single-part length query, as PKCS#11 has it: the mixed call is refused and ends the operation.
// C_SignFinal after the length query of C_Sign("hello") used to give the signature of no data.
TEST_F(SessionRulesTest, SingleAndMultiPartCallsDoNotMix) {
    start();
    CK_MECHANISM gen{CKM_GOST28147_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(m_f->C_GenerateKey(m_s, &gen, nullptr, 0, &key), CKR_OK);
    CK_MECHANISM sign{CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12, nullptr, 0};
    CK_MECHANISM ecb{CKM_GOST28147_ECB, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    Bytes data(8, 'd');
    Bytes out(128);
    CK_ULONG len = 0;
    using Call = std::function<CK_RV()>;
    using Single = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    using Final = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
    const auto query = [&](Single f) {
        return [&, f] { return f(m_s, data.data(), data.size(), nullptr, &len); };
    };
    const auto final = [&](Final f) {
        return [&, f] {
            len = out.size();
            return f(m_s, out.data(), &len);
        };
    };
    const struct {
        const char* what;
        Call init;
        Call single;  // a length query where there is one
        Call update;
        Call final;
    } operations[] = {
        {"sign", [&] { return m_f->C_SignInit(m_s, &sign, m_priv); }, query(m_f->C_Sign),
         [&] { return m_f->C_SignUpdate(m_s, data.data(), data.size()); }, final(m_f->C_SignFinal)},
        {"digest", [&] { return m_f->C_DigestInit(m_s, &sha256); }, query(m_f->C_Digest),
         [&] { return m_f->C_DigestUpdate(m_s, data.data(), data.size()); },
         final(m_f->C_DigestFinal)},
        {"encrypt", [&] { return m_f->C_EncryptInit(m_s, &ecb, key); }, query(m_f->C_Encrypt),
         [&] {
             len = out.size();
             return m_f->C_EncryptUpdate(m_s, data.data(), data.size(), out.data(), &len);
         },
         final(m_f->C_EncryptFinal)},
        {"decrypt", [&] { return m_f->C_DecryptInit(m_s, &ecb, key); }, query(m_f->C_Decrypt),
         [&] {
             len = out.size();
             return m_f->C_DecryptUpdate(m_s, data.data(), data.size(), out.data(), &len);
         },
         final(m_f->C_DecryptFinal)},
        {"verify", [&] { return m_f->C_VerifyInit(m_s, &sign, m_pub); },
         [&] { return m_f->C_Verify(m_s, data.data(), data.size(), out.data(), 64); },
         [&] { return m_f->C_VerifyUpdate(m_s, data.data(), data.size()); }, nullptr},
    };
    for (const auto& op : operations) {
        std::vector<std::pair<const Call*, const Call*>> mixes = {{&op.update, &op.single}};
        if (op.final) {
            mixes.push_back({&op.single, &op.update});
            mixes.push_back({&op.single, &op.final});
        }
        for (const auto& mix : mixes) {
            // Each mix starts anew: the refusal ended the operation.
            ASSERT_EQ(op.init(), CKR_OK) << op.what;
            EXPECT_EQ((*mix.first)(), CKR_OK) << op.what;
            EXPECT_EQ((*mix.second)(), CKR_OPERATION_ACTIVE) << op.what;
        }
        EXPECT_EQ(op.init(), CKR_OK) << op.what;
    }
    // A key the digest cannot take ends it, as any failed update does.
    // The loop left a digest going, which each refusal ends and each check starts again.
    for (const CK_OBJECT_HANDLE indigestible : {CK_OBJECT_HANDLE(0xdead), m_pub}) {
        EXPECT_NE(m_f->C_DigestKey(m_s, indigestible), CKR_OK);
        ASSERT_EQ(m_f->C_DigestInit(m_s, &sha256), CKR_OK) << "the digest went on";
    }
}

// A parameter the final call would refuse is refused when the operation starts, which then does
// not start, and so is any parameter given to a mechanism that takes none. The operations used to
// start and fail only at their end, and ECDSA and RSA without padding parameters took any.
TEST_F(SessionRulesTest, ParametersAreRefusedWhenTheOperationStarts) {
    start();
    CK_ULONG bits = 1024;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE rsaPub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ENCRYPT, &yes, 1}};
    CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE rsaPublic = 0;
    CK_OBJECT_HANDLE rsaPrivate = 0;
    ASSERT_EQ(m_f->C_GenerateKeyPair(m_s, &rsaGen, rsaPub, 2, nullptr, 0, &rsaPublic, &rsaPrivate),
              CKR_OK);
    CK_MECHANISM gostGen{CKM_GOST28147_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE gost28147 = 0;
    ASSERT_EQ(m_f->C_GenerateKey(m_s, &gostGen, nullptr, 0, &gost28147), CKR_OK);
    const Bytes p256 = oidDer("1.2.840.10045.3.1.7");
    CK_ATTRIBUTE ecPub[] = {{CKA_EC_PARAMS, const_cast<unsigned char*>(p256.data()), p256.size()}};
    CK_MECHANISM ecGen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE ecPublic = 0;
    CK_OBJECT_HANDLE ecPrivate = 0;
    ASSERT_EQ(m_f->C_GenerateKeyPair(m_s, &ecGen, ecPub, 1, nullptr, 0, &ecPublic, &ecPrivate),
              CKR_OK);

    unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pssUnknownHash{0x7777, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_OAEP_PARAMS oaep{CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    CK_RSA_PKCS_OAEP_PARAMS oaepUnknownMgf{CKM_SHA256, 0x7777, CKZ_DATA_SPECIFIED, nullptr, 0};
    using Init = CK_RV (*)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
    const struct {
        const char* what;
        Init init;
        CK_OBJECT_HANDLE key;
        CK_MECHANISM refused;
        CK_MECHANISM taken;
    } cases[] = {
        {"GOST signature with an 8-byte parameter",
         m_f->C_SignInit,
         m_priv,
         {CKM_GOSTR3410, eight, sizeof eight},
         {CKM_GOSTR3410, nullptr, 0}},
        {"GOST 28147 with a 4-byte IV",
         m_f->C_EncryptInit,
         gost28147,
         {CKM_GOST28147, eight, 4},
         {CKM_GOST28147, eight, sizeof eight}},
        {"GOST 28147 ECB with a parameter",
         m_f->C_DecryptInit,
         gost28147,
         {CKM_GOST28147_ECB, eight, sizeof eight},
         {CKM_GOST28147_ECB, nullptr, 0}},
        {"PSS with an unknown hash",
         m_f->C_SignInit,
         rsaPrivate,
         {CKM_RSA_PKCS_PSS, &pssUnknownHash, sizeof pss},
         {CKM_RSA_PKCS_PSS, &pss, sizeof pss}},
        {"PSS whose hash is not the mechanism's",
         m_f->C_VerifyInit,
         rsaPublic,
         {CKM_SHA1_RSA_PKCS_PSS, &pss, sizeof pss},
         {CKM_SHA256_RSA_PKCS_PSS, &pss, sizeof pss}},
        {"OAEP with an unknown mask function",
         m_f->C_EncryptInit,
         rsaPublic,
         {CKM_RSA_PKCS_OAEP, &oaepUnknownMgf, sizeof oaep},
         {CKM_RSA_PKCS_OAEP, &oaep, sizeof oaep}},
        // Mechanisms that take no parameter.
        {"ECDSA with a parameter",
         m_f->C_SignInit,
         ecPrivate,
         {CKM_ECDSA, eight, sizeof eight},
         {CKM_ECDSA, nullptr, 0}},
        {"ECDSA with SHA-256 and a parameter",
         m_f->C_VerifyInit,
         ecPublic,
         {CKM_ECDSA_SHA256, eight, sizeof eight},
         {CKM_ECDSA_SHA256, nullptr, 0}},
        {"PKCS #1 v1.5 with a parameter",
         m_f->C_SignInit,
         rsaPrivate,
         {CKM_RSA_PKCS, eight, sizeof eight},
         {CKM_RSA_PKCS, nullptr, 0}},
        {"raw RSA with a parameter",
         m_f->C_EncryptInit,
         rsaPublic,
         {CKM_RSA_X_509, eight, 1},
         {CKM_RSA_X_509, nullptr, 0}},
        {"PKCS #1 v1.5 with SHA-256 and a parameter",
         m_f->C_VerifyInit,
         rsaPublic,
         {CKM_SHA256_RSA_PKCS, eight, sizeof eight},
         {CKM_SHA256_RSA_PKCS, nullptr, 0}},
    };
    for (auto c : cases) {
        const CK_SESSION_HANDLE s = openSession(0, false);
        EXPECT_EQ(c.init(s, &c.refused, c.key), CKR_MECHANISM_PARAM_INVALID) << c.what;
        // Nothing started: the operation may start with a good parameter.
        EXPECT_EQ(c.init(s, &c.taken, c.key), CKR_OK) << c.what;
    }
}

// The logout closes the keys: an operation started with one ends, as does a search, and the
// private session objects go, as PKCS#11 has it. A signature used to be made after the logout.
TEST_F(SessionRulesTest, TheLogoutEndsOperationsAndPrivateSessionObjects) {
    start();
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE privateT[] = {{CKA_CLASS, &data, sizeof data}, {CKA_PRIVATE, &yes, 1}};
    CK_ATTRIBUTE publicT[] = {{CKA_CLASS, &data, sizeof data}, {CKA_PRIVATE, &no, 1}};
    CK_OBJECT_HANDLE privateObject = 0;
    CK_OBJECT_HANDLE publicObject = 0;
    ASSERT_EQ(m_f->C_CreateObject(m_s, privateT, 2, &privateObject), CKR_OK);
    ASSERT_EQ(m_f->C_CreateObject(m_s, publicT, 2, &publicObject), CKR_OK);
    CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(m_f->C_SignInit(m_s, &mech, m_priv), CKR_OK);
    ASSERT_EQ(m_f->C_FindObjectsInit(m_s, nullptr, 0), CKR_OK);

    ASSERT_EQ(m_f->C_Logout(m_s), CKR_OK);
    Bytes hash(32, 1);
    Bytes signature(64);
    CK_ULONG len = signature.size();
    EXPECT_EQ(m_f->C_Sign(m_s, hash.data(), hash.size(), signature.data(), &len),
              CKR_OPERATION_NOT_INITIALIZED);
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(m_f->C_FindObjects(m_s, found, 8, &count), CKR_OPERATION_NOT_INITIALIZED);

    ASSERT_EQ(login(m_s, CKU_USER, kUserPin), CKR_OK);
    CK_ATTRIBUTE cls{CKA_CLASS, &data, sizeof data};
    EXPECT_EQ(m_f->C_GetAttributeValue(m_s, privateObject, &cls, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(m_f->C_GetAttributeValue(m_s, publicObject, &cls, 1), CKR_OK);
}

// A label that another program wrote into the token file reaches clients with its control
// characters, and a backslash that starts the text of an escape, shown as "\xNN", as
// softtoken-util lists it, not as a new line or a terminal's command, nor as a text that reads
// like one ("\x0a" used to be shown as it is); other backslashes (a path) stay as written.
TEST_F(SessionRulesTest, ALabelWrittenByAnotherProgramIsShownWithoutControlCharacters) {
    const struct {
        std::string written;
        std::string shown;
    } labels[] = {
        {"a\x1b[31mb\nc\x7f"
         "d\xc2\x85"
         "e",
         "a\\x1b[31mb\\x0ac\\x7fd\\xc2\\x85e"},
        {"\\x0a is text\\", "\\x5cx0a is text\\"},
        {"C:\\Keys\\xy", "C:\\Keys\\xy"},
    };
    for (CK_SLOT_ID slot = 0; slot < std::size(labels); ++slot) {
        makeToken(slot, "plain");
        const std::string file = slotDir(slot) + "/token.json";
        std::ifstream in(file);
        nlohmann::json token = nlohmann::json::parse(in);
        in.close();
        token["label"] = labels[slot].written;
        std::ofstream(file) << token.dump();
    }
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < std::size(labels); ++slot) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(m_f->C_GetTokenInfo(slot, &info), CKR_OK);
        const std::string shown(reinterpret_cast<const char*>(info.label), sizeof info.label);
        std::string expected = labels[slot].shown;
        EXPECT_EQ(expected, softtoken::printableText(labels[slot].written)) << "as listed";
        expected.resize(sizeof info.label, ' ');
        EXPECT_EQ(shown, expected);
    }
}

}  // namespace
}  // namespace softtoken_test
