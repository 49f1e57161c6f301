// The token's keys at rest: secret parts sealed under a token key that only a PIN opens, a
// changed key file refused instead of used, the token key kept across PIN changes, tokens of the
// earlier form re-stored sealed at their first login, and the PBKDF2 cost as a token setting.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "bytes.h"
#include "failing_storage.h"
#include "p11_client.h"
#include "tv/hex.h"

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hex(const Bytes& bytes, bool upper = false) {
    return tv::hex::encode(bytes, '\0', upper ? tv::hex::Letters::upper : tv::hex::Letters::lower);
}

// The stored form of a CK_ULONG attribute value.
std::string ulongHex(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return hex(bytes);
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

CK_UTF8CHAR_PTR utf8(const char* text) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// A PIN record as the earlier form wrote it: the PBKDF2 value of the PIN itself.
nlohmann::json earlierRecord(const std::string& pin) {
    const Bytes salt(16, 0x5A);
    Bytes value(32);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), salt.data(),
                                static_cast<int>(salt.size()), 1000, EVP_sha256(),
                                static_cast<int>(value.size()), value.data()),
              1);
    return {
        {"hash", hex(value)}, {"salt", hex(salt)}, {"iterations", 1000}, {"max", 10}, {"left", 10}};
}

// The PBKDF2 count of new tokens for the life of a test.
class ScopedKdfSetting {
public:
    explicit ScopedKdfSetting(const char* value) {
        const char* previous = std::getenv(kName);
        m_had = previous != nullptr;
        m_previous = m_had ? previous : "";
        setenv(kName, value, 1);
    }
    ~ScopedKdfSetting() {
        if (m_had) {
            setenv(kName, m_previous.c_str(), 1);
        } else {
            unsetenv(kName);
        }
    }

private:
    static constexpr const char* kName = "TV_SOFTTOKEN_KDF_ITERATIONS";
    bool m_had = false;
    std::string m_previous;
};

class KeyProtectionTest : public ModuleTest {
protected:
    std::string objectsDir() const { return slotDir(0) + "/objects"; }

    std::set<std::string> objectFiles() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(objectsDir())) {
            out.insert(entry.path().string());
        }
        return out;
    }

    // Every file of the token folder that holds the value: raw, or in hexadecimal of either case.
    std::vector<std::string> filesHolding(const Bytes& value) const {
        std::vector<std::string> out;
        const std::string raw(value.begin(), value.end());
        for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string text = readText(entry.path().string());
            for (const std::string& form : {raw, hex(value), hex(value, true)}) {
                if (text.find(form) != std::string::npos) {
                    out.push_back(entry.path().string());
                    break;
                }
            }
        }
        return out;
    }

    CK_OBJECT_HANDLE createObject(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> t,
                                  CK_RV expected = CKR_OK) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(m_f->C_CreateObject(s, t.data(), t.size(), &h), expected);
        return h;
    }

    // A GOST 28147 token key with a known value, extractable so that it can be read back.
    CK_OBJECT_HANDLE secretKey(CK_SESSION_HANDLE s, Bytes& value, bool isPrivate,
                               CK_RV expected = CKR_OK) {
        static const Bytes params = oidDer("1.2.643.7.1.2.5.1.1");
        static CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        static CK_KEY_TYPE type = CKK_GOST28147;
        static CK_BBOOL yes = CK_TRUE;
        static CK_BBOOL no = CK_FALSE;
        static char label[] = "sealed secret";
        return createObject(
            s,
            {{CKA_CLASS, &cls, sizeof cls},
             {CKA_KEY_TYPE, &type, sizeof type},
             {CKA_TOKEN, &yes, 1},
             {CKA_PRIVATE, isPrivate ? &yes : &no, 1},
             {CKA_SENSITIVE, &no, 1},
             {CKA_EXTRACTABLE, &yes, 1},
             {CKA_ENCRYPT, &yes, 1},
             {CKA_LABEL, label, sizeof label - 1},
             {CKA_VALUE, value.data(), value.size()},
             {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(params.data()), params.size()}},
            expected);
    }

    // Signs a digest with priv and checks it with pub: CKR_OK only for a good signature.
    CK_RV signAndVerify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub,
                        CK_MECHANISM_TYPE type) {
        CK_MECHANISM mech{type, nullptr, 0};
        Bytes data(32, 9);
        Bytes sig;
        CK_RV rv = signData(m_f, s, priv, mech, data, &sig);
        if (rv != CKR_OK) {
            return rv;
        }
        rv = m_f->C_VerifyInit(s, &mech, pub);
        return rv != CKR_OK ? rv
                            : m_f->C_Verify(s, data.data(), data.size(), sig.data(), sig.size());
    }

    nlohmann::json state() const {
        return nlohmann::json::parse(readText(slotDir(0) + "/token.json"));
    }
    void writeState(const nlohmann::json& j) const {
        writeText(slotDir(0) + "/token.json", j.dump(1));
    }

    // The files of the earlier token's private keys, copied into this token's object folder;
    // without their private values unless withValues.
    std::vector<std::string> plantEarlierKeys(bool withValues = true) const {
        std::vector<std::string> planted;
        for (const auto& entry :
             fs::directory_iterator(TV_SOFTTOKEN_TEST_DATA "/legacy-token/objects")) {
            const std::string text = readText(entry.path().string());
            nlohmann::json j = nlohmann::json::parse(text);
            if (j.at(std::to_string(CKA_CLASS)) != ulongHex(CKO_PRIVATE_KEY)) {
                continue;
            }
            for (const CK_ATTRIBUTE_TYPE type :
                 {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                  CKA_EXPONENT_2, CKA_COEFFICIENT}) {
                if (!withValues) {
                    j.erase(std::to_string(type));
                }
            }
            planted.push_back(objectsDir() + "/" + entry.path().filename().string());
            writeText(planted.back(), withValues ? text : j.dump());
        }
        return planted;
    }

    // Ends every session and opens a new one: the module reads the objects again.
    CK_SESSION_HANDLE reopen(bool withLogin) {
        EXPECT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        return openSession(0, withLogin);
    }
};

TEST_F(KeyProtectionTest, KeyValuesNeverLieInTheTokenFolderInTheClear) {
    makeToken(0, "sealed");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    Bytes secret(32);
    for (size_t i = 0; i < secret.size(); ++i) {
        secret[i] = static_cast<unsigned char>(0xA0 + i);
    }
    secretKey(s, secret, true);
    // A GOST private key with a known value (any 32 bytes below the group order will do).
    Bytes scalar(32, 0x17);
    scalar[0] = 0x01;
    const Bytes params = oidDer("1.2.643.2.2.35.1");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_GOSTR3410;
    CK_BBOOL yes = CK_TRUE;
    createObject(
        s, {{CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},
            {CKA_VALUE, scalar.data(), scalar.size()},
            {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()}});
    for (const Bytes& value : {secret, scalar}) {
        EXPECT_EQ(filesHolding(value), std::vector<std::string>()) << hex(value);
    }
    // Read back from the files, opened by the login.
    s = reopen(true);
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_ATTRIBUTE t{CKA_CLASS, &secretClass, sizeof secretClass};
    ASSERT_EQ(m_f->C_FindObjectsInit(s, &t, 1), CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    ASSERT_EQ(m_f->C_FindObjects(s, &h, 1, &n), CKR_OK);
    ASSERT_EQ(m_f->C_FindObjectsFinal(s), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(attribute(s, h, CKA_VALUE), secret);
}

// One changed byte of a private key's file, in its sealed value or in any attribute it is used
// with, or its sealed part taken out, makes the key fail to open: refused and told, never used.
TEST_F(KeyProtectionTest, AChangedKeyFileIsRefusedNotUsed) {
    makeToken(0, "changed");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    const std::set<std::string> before = objectFiles();
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    ASSERT_EQ(signAndVerify(s, priv, pub, CKM_GOSTR3410), CKR_OK);
    std::string privFile;
    for (const std::string& file : objectFiles()) {
        if (before.count(file) == 0 && readText(file).find("\"sealed\"") != std::string::npos) {
            privFile = file;
        }
    }
    ASSERT_FALSE(privFile.empty()) << "no sealed private key file";
    const std::string original = readText(privFile);

    struct Case {
        const char* what;
        std::string (*change)(nlohmann::json j);
        const char* told;  // why it is left out
    };
    const char* const kUnauthentic = "does not authenticate";
    const Case cases[] = {
        {"a digit of the sealed value",
         [](nlohmann::json j) {
             std::string sealed = j["sealed"];
             sealed[sealed.size() / 2] = sealed[sealed.size() / 2] == '0' ? '1' : '0';
             j["sealed"] = sealed;
             return j.dump();
         },
         kUnauthentic},
        {"the curve of the key (CKA_GOSTR3410_PARAMS)",
         [](nlohmann::json j) {
             j["attributes"][std::to_string(CKA_GOSTR3410_PARAMS)] = "06072a850302022302";
             return j.dump();
         },
         kUnauthentic},
        {"its id",
         [](nlohmann::json j) {
             j["attributes"][std::to_string(CKA_ID)] = "01";
             return j.dump();
         },
         kUnauthentic},
        {"its sealed part removed",
         [](nlohmann::json j) {
             j.erase("sealed");
             return j.dump();
         },
         "a key without its sealed part"}};
    CK_OBJECT_HANDLE current = priv;
    for (const Case& c : cases) {
        writeText(privFile, c.change(nlohmann::json::parse(original)));
        testing::internal::CaptureStderr();
        CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
        EXPECT_EQ(m_f->C_SignInit(s, &mech, current), CKR_KEY_HANDLE_INVALID)
            << c.what << ": a handle open while the file changed";
        s = reopen(true);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        ASSERT_EQ(m_f->C_FindObjectsInit(s, &t, 1), CKR_OK);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG n = 0;
        ASSERT_EQ(m_f->C_FindObjects(s, found, 4, &n), CKR_OK);
        ASSERT_EQ(m_f->C_FindObjectsFinal(s), CKR_OK);
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_EQ(n, 0u) << c.what << ": the changed key is still offered";
        for (CK_ULONG i = 0; i < n; ++i) {
            EXPECT_NE(
                signAndVerify(s, found[i], findOne(s, CKO_PUBLIC_KEY, Bytes()), CKM_GOSTR3410),
                CKR_OK)
                << c.what;
        }
        EXPECT_NE(told.find(privFile + ": " + c.told), std::string::npos) << c.what << ": " << told;
        writeText(privFile, original);
        s = reopen(true);
        current = findOne(s, CKO_PRIVATE_KEY, Bytes());
    }
    writeText(privFile, original);
    s = reopen(true);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes()),
                            findOne(s, CKO_PUBLIC_KEY, Bytes()), CKM_GOSTR3410),
              CKR_OK);
}

// Without a login the secret parts stay sealed even in an object anyone may see; the login opens
// them, and the logout shuts them again.
TEST_F(KeyProtectionTest, SealedValuesNeedTheUsersLogin) {
    makeToken(0, "public secret");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    Bytes value(32, 0x3C);
    const CK_OBJECT_HANDLE key = secretKey(s, value, false);
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);

    EXPECT_EQ(attribute(s, key, CKA_LABEL), bytesOf("sealed secret"));
    unsigned char buf[64];
    CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
    EXPECT_EQ(m_f->C_GetAttributeValue(s, key, &a, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_MECHANISM ecb{CKM_GOST28147_ECB, nullptr, 0};
    EXPECT_EQ(m_f->C_EncryptInit(s, &ecb, key), CKR_USER_NOT_LOGGED_IN);
    Bytes other(32, 0x4D);
    secretKey(s, other, false, CKR_USER_NOT_LOGGED_IN);  // nothing to seal it with

    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(attribute(s, key, CKA_VALUE), value);
    EXPECT_EQ(m_f->C_EncryptInit(s, &ecb, key), CKR_OK);
}

// A new user PIN opens the same token key, whether the user changes it or the SO sets it: the
// keys stay usable. A new token (C_InitToken) has a new token key and no keys.
TEST_F(KeyProtectionTest, PinChangesKeepTheTokenKey) {
    makeToken(0, "pins");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    ASSERT_EQ(m_f->C_SetPIN(s, utf8(kUserPin), 8, utf8("22223333"), 8), CKR_OK);
    s = reopen(false);
    ASSERT_EQ(login(s, CKU_USER, "22223333"), CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes()),
                            findOne(s, CKO_PUBLIC_KEY, Bytes()), CKM_GOSTR3410),
              CKR_OK);

    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m_f->C_InitPIN(s, utf8("44445555"), 8), CKR_OK);
    s = reopen(false);
    EXPECT_EQ(login(s, CKU_USER, "22223333"), CKR_PIN_INCORRECT);
    ASSERT_EQ(login(s, CKU_USER, "44445555"), CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes()),
                            findOne(s, CKO_PUBLIC_KEY, Bytes()), CKM_GOSTR3410),
              CKR_OK);

    const std::string soRecord =
        nlohmann::json::parse(readText(slotDir(0) + "/token.json"))["soPin"]["tokenKey"];
    ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    ASSERT_EQ(m_f->C_InitToken(0, utf8(kSoPin), 8, label), CKR_OK);
    const nlohmann::json state = nlohmann::json::parse(readText(slotDir(0) + "/token.json"));
    EXPECT_NE(state["soPin"]["tokenKey"], soRecord);
    EXPECT_TRUE(state["userPin"].is_null());
    s = openSession(0, false);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(m_f->C_InitPIN(s, utf8(kUserPin), 8), CKR_OK);
    s = reopen(true);
    EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY, Bytes()), 0u);
}

// A token written by the earlier form (values in hexadecimal, PINs as PBKDF2 values) opens as it
// is; the first login re-stores it sealed, both PIN records included, and every key still works.
TEST_F(KeyProtectionTest, EarlierTokenIsReStoredSealedAtTheFirstLogin) {
    const ScopedKdfSetting setting("1500");
    fs::copy(TV_SOFTTOKEN_TEST_DATA "/legacy-token", slotDir(0), fs::copy_options::recursive);
    std::vector<Bytes> clearValues;
    for (const auto& entry : fs::directory_iterator(objectsDir())) {
        const nlohmann::json j = nlohmann::json::parse(readText(entry.path().string()));
        if (j.at(std::to_string(CKA_CLASS)) == ulongHex(CKO_PRIVATE_KEY)) {
            for (const CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1}) {
                if (j.contains(std::to_string(type))) {
                    clearValues.push_back(softtoken::fromHex(j[std::to_string(type)]));
                }
            }
        }
    }
    ASSERT_EQ(clearValues.size(), 3u);  // the GOST key; the RSA key's exponent and a prime
    for (const Bytes& value : clearValues) {
        ASSERT_FALSE(filesHolding(value).empty());
    }
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, false);
    EXPECT_NE(findOne(s, CKO_CERTIFICATE, Bytes{1}), 0u);  // public objects need no login

    const nlohmann::json earlier = state();
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    for (const Bytes& value : clearValues) {
        EXPECT_EQ(filesHolding(value), std::vector<std::string>()) << hex(value);
    }
    const std::string text = readText(slotDir(0) + "/token.json");
    EXPECT_EQ(text.find("\"hash\""), std::string::npos) << text;
    // The PIN in hand is sealed afresh at the module's count, so a copy of the earlier file does
    // not open it; the SO's record waits for the SO's own login.
    const nlohmann::json restored = state();
    EXPECT_NE(restored["userPin"]["salt"], earlier["userPin"]["salt"]);
    EXPECT_EQ(restored["kdfIterations"], 1500);
    EXPECT_EQ(restored["userPin"]["iterations"], 1500);
    EXPECT_EQ(restored["soPin"]["salt"], earlier["soPin"]["salt"]);
    s = reopen(true);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{2}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{2}), CKM_SHA256_RSA_PKCS),
              CKR_OK);

    // The SO's record was re-stored without the SO's PIN, and opens the same token key.
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_NE(state()["soPin"]["salt"], earlier["soPin"]["salt"]);
    EXPECT_EQ(state()["soPin"]["iterations"], 1500);
    ASSERT_EQ(m_f->C_InitPIN(s, utf8("66667777"), 8), CKR_OK);
    s = reopen(false);
    ASSERT_EQ(login(s, CKU_USER, "66667777"), CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
}

// The module's previous version wrote its count and a false clear-key flag when it counted a
// wrong PIN on a token of the earlier form, leaving it so: such a token is still re-stored, at the
// module's count, not the file's.
TEST_F(KeyProtectionTest, EarlierTokenWithThePreviousVersionsFieldsIsReStored) {
    const ScopedKdfSetting setting("1500");
    fs::copy(TV_SOFTTOKEN_TEST_DATA "/legacy-token", slotDir(0), fs::copy_options::recursive);
    nlohmann::json edited = state();
    edited["kdfIterations"] = 1000;
    edited["clearKeysLeft"] = false;
    writeState(edited);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, false);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    const nlohmann::json restored = state();
    EXPECT_EQ(restored["kdfIterations"], 1500);
    EXPECT_EQ(restored["userPin"]["iterations"], 1500);
    s = reopen(true);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
}

// After re-storing, the other PIN's record holds the token key sealed under the PBKDF2 value that
// a copy of the earlier token.json holds, until that PIN's first login seals it afresh: whatever
// the record's unprotected fields say, and also in a token that the previous version re-stored
// (which wrote no field for it). Here, once both PINs have logged in, each record is given back
// the earlier salt and count, as someone with the copy would open it: the PIN (standing for the
// value the copy holds) then opens nothing.
TEST_F(KeyProtectionTest, ACopyOfTheEarlierTokenFileOpensNothingOnceBothPinsLoggedIn) {
    const nlohmann::json earlierFile =
        nlohmann::json::parse(readText(TV_SOFTTOKEN_TEST_DATA "/legacy-token/token.json"));
    const struct {
        const char* what;
        const char* folder;  // the token as the test data keeps it
        void (*edit)(nlohmann::json& state);
    } cases[] = {
        {"re-stored here", "legacy-token", [](nlohmann::json&) {}},
        {"re-stored here, its earlierValue field taken out", "legacy-token",
         [](nlohmann::json& j) { j["soPin"].erase("earlierValue"); }},
        {"re-stored by the previous version", "restored-token", [](nlohmann::json&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(slotDir(0));
        fs::copy(std::string(TV_SOFTTOKEN_TEST_DATA "/") + c.folder, slotDir(0),
                 fs::copy_options::recursive);
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE s = openSession(0, true);  // re-stores a token of the earlier form
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        nlohmann::json edited = state();
        c.edit(edited);
        writeState(edited);
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        s = openSession(0, false);
        ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
        ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
        ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);

        const nlohmann::json loggedIn = state();
        for (const auto& record : {std::make_pair("soPin", CKU_SO), {"userPin", CKU_USER}}) {
            nlohmann::json planted = loggedIn;
            for (const char* field : {"salt", "iterations"}) {
                planted[record.first][field] = earlierFile[record.first][field];
            }
            writeState(planted);
            ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
            EXPECT_EQ(login(openSession(0, false), record.second,
                            record.second == CKU_SO ? kSoPin : kUserPin),
                      CKR_PIN_INCORRECT)
                << record.first << " still opens with the earlier value";
            ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        }
        writeState(loggedIn);
    }
}

// Once re-stored, a token takes no key in the clear: a planted file of the earlier form is left
// out and told, not used nor sealed, whatever the unsealed fields of the token file say.
TEST_F(KeyProtectionTest, AKeyPlantedInTheClearIsRefused) {
    makeToken(0, "planted");
    const struct {
        const char* what;
        void (*edit)(nlohmann::json& state);
    } cases[] = {
        {"as it is", [](nlohmann::json&) {}},
        {"clear keys said to be left", [](nlohmann::json& j) { j["clearKeysLeft"] = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json edited = state();
        c.edit(edited);
        writeState(edited);
        const std::vector<std::string> planted = plantEarlierKeys();
        ASSERT_EQ(planted.size(), 2u);
        testing::internal::CaptureStderr();
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        const CK_SESSION_HANDLE s = openSession(0, true);
        EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY, Bytes{1}), 0u);
        EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY, Bytes{2}), 0u);
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        const std::string told = testing::internal::GetCapturedStderr();
        for (const std::string& file : planted) {
            EXPECT_NE(told.find(file + ": a key value in the clear"), std::string::npos) << told;
            EXPECT_EQ(readText(file).find("\"sealed\""), std::string::npos) << "sealed " << file;
            fs::remove(file);
        }
    }
}

// A key file of the earlier form planted in a token of the new form, under the id of the token's
// own key, is refused and named: with its values in the clear, and without them (a key without
// its sealed part, as any key file of the new form that lacks it). The token's key stays the one
// found and used.
TEST_F(KeyProtectionTest, AnEarlierKeyFilePlantedUnderAKeysIdIsRefusedAndNamed) {
    makeToken(0, "victim");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    unsigned char id[] = {0x01};  // the id of the earlier token's GOST key
    CK_ATTRIBUTE idT{CKA_ID, id, sizeof id};
    ASSERT_EQ(m_f->C_SetAttributeValue(s, pub, &idT, 1), CKR_OK);
    ASSERT_EQ(m_f->C_SetAttributeValue(s, priv, &idT, 1), CKR_OK);
    const struct {
        const char* what;
        bool withValues;
        const char* told;
    } cases[] = {
        {"with its values in the clear", true, "a key value in the clear"},
        {"without its values", false, "a key without its sealed part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> planted = plantEarlierKeys(c.withValues);
        ASSERT_EQ(planted.size(), 2u);
        testing::internal::CaptureStderr();
        s = reopen(true);
        EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                                findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
                  CKR_OK);
        EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY, Bytes{2}), 0u);
        const std::string told = testing::internal::GetCapturedStderr();
        for (const std::string& file : planted) {
            EXPECT_NE(told.find(file + ": " + c.told), std::string::npos) << told;
            fs::remove(file);
        }
    }
}

// C_InitToken and the vendor's format remove every object file, also those the token refuses to
// read (a key in the clear, a key without its sealed part, a damaged file): none is left behind
// with its value in the clear. Only the hardware-feature object stays.
TEST_F(KeyProtectionTest, FormattingRemovesEveryObjectFile) {
    const struct {
        const char* what;
        CK_RV (*format)(CK_FUNCTION_LIST* f, TV_FUNCTION_LIST_EXTENDED* ex);
    } cases[] = {
        {"C_InitToken",
         [](CK_FUNCTION_LIST* f, TV_FUNCTION_LIST_EXTENDED*) {
             CK_UTF8CHAR label[32];
             std::memset(label, ' ', sizeof label);
             return f->C_InitToken(0, utf8(kSoPin), 8, label);
         }},
        {"C_EX_FormatToken",
         [](CK_FUNCTION_LIST*, TV_FUNCTION_LIST_EXTENDED* ex) {
             TV_FORMAT_PARAMS p;
             std::memset(&p, 0, sizeof p);
             p.ulSizeofThis = sizeof p;
             p.pUserPin = utf8(kUserPin);
             p.ulUserPinLen = 8;
             p.ulPinChangePolicy = TV_PIN_CHANGE_ADMIN_AND_USER;
             p.ulMinAdminPinLen = 6;
             p.ulMinUserPinLen = 6;
             p.ulMaxAdminPinRetries = 10;
             p.ulMaxUserPinRetries = 10;
             return ex->C_EX_FormatToken(0, utf8(kSoPin), 8, &p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(slotDir(0));
        makeToken(0, "formatted");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        gostKeyPair(openSession(0, true), pub, priv);
        for (const std::string& file : plantEarlierKeys(true)) {
            fs::rename(file, objectsDir() + "/e" + fs::path(file).filename().string().substr(1));
        }
        plantEarlierKeys(false);
        writeText(objectsDir() + "/ffffffffffffffff0000000000aa.obj", "not an object file");
        ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.format(m_f, m_ex), CKR_OK);
        testing::internal::GetCapturedStderr();
        const std::set<std::string> left = objectFiles();
        EXPECT_EQ(left.size(), 1u);
        for (const std::string& file : left) {
            const std::string text = readText(file);
            EXPECT_NE(text.find(ulongHex(CKO_HW_FEATURE)), std::string::npos) << file;
        }
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    }
}

// A re-storing that cannot finish (here: the object folder cannot be written) leaves the token
// usable: the login takes the keys as they are and names each one it could not seal, with the
// reason. The next login that can write finishes it, and takes back in the clear only the files it
// listed: a key planted meanwhile is refused.
TEST_F(KeyProtectionTest, AReStoringCutShortIsFinishedAtTheNextLogin) {
    fs::copy(TV_SOFTTOKEN_TEST_DATA "/legacy-token", slotDir(0), fs::copy_options::recursive);
    std::vector<std::string> keyFiles;
    for (const auto& entry : fs::directory_iterator(objectsDir())) {
        const nlohmann::json j = nlohmann::json::parse(readText(entry.path().string()));
        if (j.at(std::to_string(CKA_CLASS)) == ulongHex(CKO_PRIVATE_KEY)) {
            keyFiles.push_back(entry.path().string());
        }
    }
    ASSERT_EQ(keyFiles.size(), 2u);
    const ChildOutcome outcome = runInChild([&] {
        const std::string problem = makeUnwritable(m_dir, slotDir(0));
        if (!problem.empty()) {
            return problem;
        }
        // The token file may be written (a try is counted), its objects may not.
        if (chmod(slotDir(0).c_str(), 0700) != 0 || chmod(objectsDir().c_str(), 0500) != 0) {
            return std::string("chmod failed");
        }
        testing::internal::CaptureStderr();
        std::string failures = expectRv("C_Initialize", m_f->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE s = 0;
        failures += expectRv(
            "C_OpenSession",
            m_f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        failures += expectRv("login", login(s, CKU_USER, kUserPin), CKR_OK);
        failures += expectRv("a key left in the clear signs",
                             signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                                           findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
                             CKR_OK);
        failures += expectRv("logout", m_f->C_Logout(s), CKR_OK);
        failures += expectRv("the next login", login(s, CKU_USER, kUserPin), CKR_OK);
        const std::string told = testing::internal::GetCapturedStderr();
        for (const std::string& file : keyFiles) {
            if (told.find(file + ": cannot be sealed: ") == std::string::npos ||
                readText(file).find("\"sealed\"") != std::string::npos) {
                failures += file + " not named as left in the clear: " + told + "\n";
            }
        }
        return failures;
    });
    chmod(objectsDir().c_str(), 0700);
    if (outcome.skipped) {
        GTEST_SKIP() << outcome.failures;
    }
    EXPECT_EQ(outcome.failures, "");

    // A key file planted in the clear while the re-storing waits.
    const std::string planted = objectsDir() + "/18f124efc67d7e50000078d5aaaa.obj";
    writeText(planted, readText(keyFiles[0]));
    testing::internal::CaptureStderr();
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(planted + ": a key value in the clear"), std::string::npos) << told;
    for (const std::string& file : keyFiles) {
        EXPECT_NE(readText(file).find("\"sealed\""), std::string::npos) << file;
    }
    EXPECT_EQ(readText(planted).find("\"sealed\""), std::string::npos);
    EXPECT_FALSE(state().contains("clearKeysLeft"));
    s = reopen(true);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{2}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{2}), CKM_SHA256_RSA_PKCS),
              CKR_OK);
}

// A key file that would pass the largest object file once sealed can never be re-stored: the first
// login leaves it out, names it with the reason and re-stores the rest of the token, and every
// later login works.
TEST_F(KeyProtectionTest, AKeyTooLargeToSealIsLeftOutAndNamed) {
    fs::copy(TV_SOFTTOKEN_TEST_DATA "/legacy-token", slotDir(0), fs::copy_options::recursive);
    constexpr size_t kLargestObjectFile = 4 * 1024 * 1024;
    std::string large;
    for (const auto& entry : fs::directory_iterator(objectsDir())) {
        nlohmann::json j = nlohmann::json::parse(readText(entry.path().string()));
        if (j.at(std::to_string(CKA_CLASS)) == ulongHex(CKO_PRIVATE_KEY) &&
            j.contains(std::to_string(CKA_PRIVATE_EXPONENT))) {
            // A label that brings the file to just below the largest object file.
            j[std::to_string(CKA_LABEL)] = "";
            const size_t room = kLargestObjectFile - 16 - j.dump().size();
            j[std::to_string(CKA_LABEL)] = std::string(room - room % 2, '6');
            large = entry.path().string();
            writeText(large, j.dump());
        }
    }
    ASSERT_FALSE(large.empty());
    ASSERT_LT(fs::file_size(large), kLargestObjectFile);
    testing::internal::CaptureStderr();
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, false);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
    EXPECT_EQ(findOne(s, CKO_PRIVATE_KEY, Bytes{2}), 0u);
    s = reopen(true);
    EXPECT_EQ(signAndVerify(s, findOne(s, CKO_PRIVATE_KEY, Bytes{1}),
                            findOne(s, CKO_PUBLIC_KEY, Bytes{1}), CKM_GOSTR3410),
              CKR_OK);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find(large + ": cannot be sealed: larger than 4194304 bytes once sealed"),
              std::string::npos)
        << told.substr(0, 2000);
    EXPECT_NE(told.find(large + ": a key value in the clear"), std::string::npos)
        << told.substr(0, 2000);
    EXPECT_EQ(readText(slotDir(0) + "/token.json").find("\"hash\""), std::string::npos);
}

// A PIN record of the earlier form in a token of the new form (or beside sealed keys) is no token
// to re-store: the token file is damaged, refused with its name, and no key is made or sealed
// under the planted value.
TEST_F(KeyProtectionTest, AnEarlierRecordInANewTokenIsRefusedNotReStored) {
    makeToken(0, "mixed");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    const nlohmann::json original = state();
    const struct {
        const char* what;
        void (*edit)(nlohmann::json& state);
    } cases[] = {
        {"the SO's record planted",
         [](nlohmann::json& j) { j["soPin"] = earlierRecord("00000000"); }},
        {"the SO's record planted, the new fields taken out",
         [](nlohmann::json& j) {
             j["soPin"] = earlierRecord("00000000");
             j.erase("kdfIterations");
             j.erase("clearKeysLeft");
         }},
        {"both records of the earlier form beside sealed keys",
         [](nlohmann::json& j) {
             j["soPin"] = earlierRecord(kSoPin);
             j["userPin"] = earlierRecord(kUserPin);
             j.erase("kdfIterations");
             j.erase("clearKeysLeft");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json edited = original;
        c.edit(edited);
        writeState(edited);
        const std::string planted = readText(slotDir(0) + "/token.json");
        const std::set<std::string> objects = objectFiles();
        std::string told;
        EXPECT_NE(util("gen-gost --slot 0 --pin 12345678 --id 99", &told), 0);
        EXPECT_NE(told.find(slotDir(0) + "/token.json"), std::string::npos) << told;
        EXPECT_EQ(readText(slotDir(0) + "/token.json"), planted);
        EXPECT_EQ(objectFiles(), objects);

        testing::internal::CaptureStderr();
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info;
        EXPECT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
        told = testing::internal::GetCapturedStderr();
        EXPECT_NE(told.find(slotDir(0) + "/token.json"), std::string::npos) << told;
        EXPECT_EQ(readText(slotDir(0) + "/token.json"), planted);
    }
}

// The count of a new PIN record never comes from the token file below the module's own setting:
// a lowered count in the file does not cheapen the next PIN.
TEST_F(KeyProtectionTest, ALoweredCountInTheFileDoesNotLowerTheNextPin) {
    const ScopedKdfSetting setting("2000");
    makeToken(0, "count");
    nlohmann::json edited = state();
    edited["kdfIterations"] = 1000;
    writeState(edited);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, true);
    ASSERT_EQ(m_f->C_SetPIN(s, utf8(kUserPin), 8, utf8("22223333"), 8), CKR_OK);
    EXPECT_EQ(state()["userPin"]["iterations"], 2000);
    s = reopen(false);
    EXPECT_EQ(login(s, CKU_USER, "22223333"), CKR_OK);
}

// The PBKDF2 iteration count is set when a token is made (TV_SOFTTOKEN_KDF_ITERATIONS) and kept
// by it; a setting that cannot be honoured stops the making of the token and names itself.
TEST_F(KeyProtectionTest, KdfIterationsAreATokenSetting) {
    const ScopedKdfSetting setting("1234");
    makeToken(0, "cheap");
    const nlohmann::json made = state();
    EXPECT_EQ(made["kdfIterations"], 1234);
    EXPECT_EQ(made["userPin"]["iterations"], 1234);
    EXPECT_EQ(made["soPin"]["iterations"], 1234);
    for (const char* bad : {"12", "many", "1000000000"}) {
        setenv("TV_SOFTTOKEN_KDF_ITERATIONS", bad, 1);
        EXPECT_NE(util("create --slot 1 --so-pin 87654321 --pin 12345678"), 0) << bad;
        EXPECT_FALSE(fs::exists(m_dir + "/slot-1")) << bad;
    }
}

}  // namespace
}  // namespace softtoken_test
