// The host's token over the software token: which certificates it lists and in what order, the
// TLS profile hand-back, login, the attach information and failures while it is built.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log-capture.h"
#include "pkcs11/exceptions.h"
#include "pkcs11/module.h"
#include "support/soft-tokens.h"
#include "token.h"
#include "tv_pkcs11_vendor.h"

using token_testing::SoftTokenFolder;
using Token = TokenTemplate<TokenHelper>;

namespace {

// Constructing the token runs the profile hand-back, the session opening and the certificate scan,
// so any of their failures leaves here as an exception. A slot id that no slot has throws
// runtime_error instead.
std::shared_ptr<Token> tokenInSlot(tavinel::pkcs11::Module& module, CK_SLOT_ID slotId) {
    for (const auto& slot : module.slots(true)) {
        if (slot->slotId() == slotId) {
            return std::make_shared<Token>(&module, slot->token());
        }
    }
    throw std::runtime_error("no token in slot " + std::to_string(slotId));
}

std::string commonName(X509* certificate) {
    // Zero-filled buffer: a certificate without a common name gives an empty string, and a longer
    // name is cut to fit with its terminator.
    char text[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

// Names come back in the token's listing order, which CertificatesComeInDescendingX509CmpOrder
// checks separately.
std::vector<std::string> listedNames(const Token& token) {
    std::vector<std::string> names;
    for (const auto& certificate : token.certificates()) {
        names.push_back(commonName(certificate->x509()));
    }
    return names;
}

// Counts newline characters, which is the number of log lines captured.
size_t lineCount(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each slot of the software token keeps its state as JSON in slot-N/token.json under the folder,
// and the tests edit it directly.
nlohmann::json readState(const SoftTokenFolder& folder, int slot) {
    std::ifstream in(folder.path() + "/slot-" + std::to_string(slot) + "/token.json");
    return nlohmann::json::parse(in);
}

void writeState(const SoftTokenFolder& folder, int slot, const nlohmann::json& state) {
    std::ofstream out(folder.path() + "/slot-" + std::to_string(slot) + "/token.json");
    out << state.dump(1);
}

class HostTokenTest : public ::testing::Test {
protected:
    void SetUp() override { token_testing::useTvengine(); }
};

// One token per row, filled through the outside tools; the listed common names, in any order
// (the order is checked on its own below).
struct ListingCase {
    const char* name;
    std::function<void(SoftTokenFolder&)> fill;
    std::set<std::string> listed;
    // The number of lines the token's construction is expected to log. Only unreadable objects
    // log; certificates that are skipped do not.
    size_t errorLines;
};

TEST_F(HostTokenTest, ListsGostCertificatesWithExactlyOnePublicKey) {
    // An RSA key pair under id 02, made with the openssl tool and imported as a key and a
    // certificate. It must be left out because its key is not GOST.
    const auto rsaPair = [](SoftTokenFolder& t) {
        const std::string key = t.file("rsa.key");
        const std::string cert = t.file("rsa.pem");
        token_testing::run("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                           "' -out '" + cert + "' -subj /CN=rsa -days 2 2>&1");
        t.importKey(0, key, "02");
        t.importCert(0, cert, "02");
    };
    const auto issuedForA = [](SoftTokenFolder& t) {
        // A certificate for a's public key issued by a fresh CA. It is a different certificate
        // with the same key, stored under whatever id the case needs.
        const auto ca = token_testing::makeCerttoolCa(t.file(""));
        return token_testing::issueForKeyOf(ca, t.file("a.pem"), "a-issued", t.file("ai.pem"));
    };
    const ListingCase cases[] = {
        {"no certificate objects", [](SoftTokenFolder&) {}, {}, 0},
        {"three GOST certificates of three key types",
         [](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             t.genGost(0, "02", "b", "2012-512");
             t.genGost(0, "03", "c", "2001");
         },
         {"a", "b", "c"},
         0},
        {"an RSA certificate is not listed",
         [&](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             rsaPair(t);
         },
         {"a"},
         0},
        {"a certificate stored twice: neither copy",
         [](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             t.genGost(0, "02", "b");
             // a now exists twice under id 01, so both copies are dropped while b stays.
             t.importCert(0, t.file("a.pem"), "01");
         },
         {"b"},
         0},
        {"a certificate stored twice under two ids: neither copy",
         [](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             t.genGost(0, "03", "");
             // Both copies of a are dropped even though they sit under different ids.
             t.importCert(0, t.file("a.pem"), "03");
         },
         {},
         0},
        {"no public key of the certificate's id",
         [&](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             // The issued certificate under id 09 has no public key of that id, so only a remains.
             t.importCert(0, issuedForA(t), "09");
         },
         {"a"},
         0},
        {"two public keys of the certificate's id",
         [&](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             t.genGost(0, "05");
             // A second key pair under the id (gen-gost refuses an id that is taken).
             const std::string ec = t.file("ec.key");
             token_testing::run(
                 "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                 "-out '" +
                 ec + "' 2>&1");
             // Id 05 now holds two public keys, one GOST and one EC. The search returns two, so
             // the issued certificate stored under 05 is skipped.
             t.importKey(0, ec, "05");
             t.importCert(0, issuedForA(t), "05");
         },
         {"a"},
         0},
        {"two certificates of one id and one public key: both",
         [&](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             // The issued certificate shares id 01 with a, and the cached public key lets both be
             // listed.
             t.importCert(0, issuedForA(t), "01");
         },
         {"a", "a-issued"},
         0},
        {"a value that is not DER: one error line, the others listed",
         [](SoftTokenFolder& t) {
             t.genGost(0, "01", "a");
             // A certificate object whose value is not DER: readCertificate throws, one error line
             // is logged and a is still listed.
             t.createRawCertificate(0, {0x07}, {'n', 'o', 't', ' ', 'D', 'E', 'R'});
         },
         {"a"},
         1},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.name);
        SoftTokenFolder folder;
        folder.create(0, "listing");
        c.fill(folder);

        tavinel::pkcs11::Module module;
        // Capture starts after the module is loaded, so only lines logged while building the token
        // are counted.
        const LogCapture log;
        const auto token = tokenInSlot(module, 0);
        const std::vector<std::string> names = listedNames(*token);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.listed);
        // The set comparison ignores order and repeats; the size check catches a certificate
        // listed twice.
        EXPECT_EQ(names.size(), c.listed.size());
        EXPECT_EQ(lineCount(log.text()), c.errorLines) << log.text();
        // The identity is there whatever the certificates.
        EXPECT_EQ(token->manufacturerId(), "Morvik Co.");
        EXPECT_EQ(token->model(), "Tavinel ONYX");
        EXPECT_FALSE(token->serialNumber().empty());
    }
}

TEST_F(HostTokenTest, CertificatesComeInDescendingX509CmpOrder) {
    SoftTokenFolder folder;
    folder.create(0, "order");
    for (int i = 1; i <= 5; ++i) {
        folder.genGost(0, "0" + std::to_string(i), "cert-" + std::to_string(i));
    }
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    const auto& certificates = token->certificates();
    ASSERT_EQ(certificates.size(), 5u);
    // A strictly positive compare of every neighbouring pair shows descending order and that no
    // equal certificates are left.
    for (size_t i = 1; i < certificates.size(); ++i) {
        EXPECT_GT(X509_cmp(certificates[i - 1]->x509(), certificates[i]->x509()), 0) << i;
    }
}

TEST_F(HostTokenTest, CertificateKeepsItsTokenId) {
    SoftTokenFolder folder;
    folder.create(0, "ids");
    // The id is given in hex: a1b2 becomes the two bytes 0xa1, 0xb2 on the token.
    folder.genGost(0, "a1b2", "a");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    ASSERT_EQ(token->certificates().size(), 1u);
    EXPECT_EQ(token->certificates()[0]->id(), (std::vector<unsigned char>{0xa1, 0xb2}));
}

// The TLS profiles the software token in slot 0 offers, and the list last handed back to it.
void setProfiles(const SoftTokenFolder& folder, const nlohmann::json& offered,
                 const nlohmann::json& handedBack) {
    nlohmann::json state = readState(folder, 0);
    state["profiles"] = offered;
    state["selectedProfiles"] = handedBack;
    writeState(folder, 0, state);
}

TEST_F(HostTokenTest, TlsProfileListIsHandedBackUnchanged) {
    SoftTokenFolder folder;
    folder.create(0, "profiles");
    // The token offers 3, 1, 4 and nothing has been handed back yet.
    setProfiles(folder, {3, 1, 4}, nlohmann::json::array());
    {
        tavinel::pkcs11::Module module;
        // Building the token is what hands the list back; the module is destroyed before the state
        // is read.
        tokenInSlot(module, 0);
    }
    // The same values in the same order: the host neither sorts nor filters the list.
    EXPECT_EQ(readState(folder, 0)["selectedProfiles"], nlohmann::json({3, 1, 4}));

    // No profile offered: nothing is handed back.
    setProfiles(folder, nlohmann::json::array(), {7});
    {
        tavinel::pkcs11::Module module;
        tokenInSlot(module, 0);
    }
    // The earlier [7] stays, so an empty offer leaves the handed-back list untouched.
    EXPECT_EQ(readState(folder, 0)["selectedProfiles"], nlohmann::json({7}));
}

// The software token's profile entry, with the count of a filled list reported one higher: the
// list grew between the count and the read, and only what fit was written.
TV_EX_ProfileControl g_realProfileControl = nullptr;

// Calls the real entry, which is kept in the global above because a plain function pointer cannot
// capture it. Only a successful read into a buffer (pValues set) is changed, never a call without
// one: a read of 3 values is reported as 4.
CK_RV profileListThatGrew(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data) {
    const CK_RV rv = g_realProfileControl(slot, code, data);
    auto* list = static_cast<TV_PROFILE_LIST*>(data);
    if (rv == CKR_OK && code == TV_PROFILE_GET_LIST && list->pValues != nullptr) {
        ++list->ulCount;
    }
    return rv;
}

// A profile list that grew is not handed back: the module would take more values than were read.
TEST_F(HostTokenTest, AProfileListThatGrewIsNotHandedBack) {
    SoftTokenFolder folder;
    folder.create(0, "profiles");
    setProfiles(folder, {3, 1, 4}, nlohmann::json::array());
    {
        tavinel::pkcs11::Module module;
        // The extended function list is looked up in the loaded module, and its profile entry is
        // swapped for the wrapper so the host's calls go through it.
        auto getList = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
            dlsym(module.handle(), TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
        ASSERT_NE(getList, nullptr);
        TV_FUNCTION_LIST_EXTENDED* vendor = nullptr;
        ASSERT_EQ(getList(&vendor), CKR_OK);
        g_realProfileControl = vendor->C_EX_ProfileControl;
        vendor->C_EX_ProfileControl = profileListThatGrew;
        // The count mismatch ends construction with ModuleAnswerException. The real entry is put
        // back before the module goes away.
        EXPECT_THROW(tokenInSlot(module, 0), tavinel::pkcs11::ModuleAnswerException);
        vendor->C_EX_ProfileControl = g_realProfileControl;
    }
    // Still empty: nothing was handed back.
    EXPECT_EQ(readState(folder, 0)["selectedProfiles"], nlohmann::json::array());
}

TEST_F(HostTokenTest, FailuresWhileBuildingLeaveTheConstructor) {
    // Each fault names a module function for the software token to fail. The cases follow the
    // constructor's steps: profile hand-back, session opening, certificate search.
    struct Case {
        const char* fault;
        std::function<void(tavinel::pkcs11::Module&)> expectThrow;
    };
    const Case cases[] = {
        {"C_EX_ProfileControl:1:0x30",
         [](tavinel::pkcs11::Module& m) {
             EXPECT_THROW(tokenInSlot(m, 0), tavinel::pkcs11::DeviceErrorException);
         }},
        {"C_OpenSession:1:0xE0",
         [](tavinel::pkcs11::Module& m) {
             EXPECT_THROW(tokenInSlot(m, 0), tavinel::pkcs11::TokenNotPresentException);
         }},
        {"C_FindObjectsInit:1:0x30",
         [](tavinel::pkcs11::Module& m) {
             EXPECT_THROW(tokenInSlot(m, 0), tavinel::pkcs11::DeviceErrorException);
         }},
    };
    SoftTokenFolder folder;
    folder.create(0, "faults");
    folder.genGost(0, "01", "a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Set before the module is made and cleared after each case, so each fault reaches only
        // that case's module.
        setenv("TV_SOFTTOKEN_FAULTS", c.fault, 1);
        tavinel::pkcs11::Module module;
        // Each step's failure reaches the caller as a typed exception, and no token object is
        // returned.
        c.expectThrow(module);
        unsetenv("TV_SOFTTOKEN_FAULTS");
    }
}

TEST_F(HostTokenTest, WrongPinThrowsAndLoginCanBeTriedAgain) {
    SoftTokenFolder folder;
    folder.create(0, "login");
    folder.genGost(0, "01", "a");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    // A wrong PIN throws but leaves the token object usable, with its listing unchanged.
    EXPECT_THROW(token->login("00000000"), tavinel::pkcs11::PinIncorrectException);
    EXPECT_EQ(token->certificates().size(), 1u);
    EXPECT_NO_THROW(token->login(token_testing::kUserPin));
    // After the right PIN, the attempts left are back at the maximum.
    EXPECT_EQ(token->attachInfo().userPinAttemptsLeft, token->attachInfo().userPinAttemptsMax);
}

TEST_F(HostTokenTest, LockedPinThrowsPinLocked) {
    SoftTokenFolder folder;
    // A token that allows only two wrong PINs.
    folder.util(
        "create --slot 0 --so-pin-env TV_TEST_SO_PIN --pin-env TV_TEST_USER_PIN "
        "--label locked --max-retries 2");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    EXPECT_THROW(token->login("00000000"), tavinel::pkcs11::PinIncorrectException);
    // The second wrong PIN may be reported as incorrect or as locked, so only the base exception
    // type is required.
    EXPECT_THROW(token->login("00000000"), tavinel::pkcs11::Pkcs11Exception);
    // Once locked, even the right PIN is refused.
    EXPECT_THROW(token->login(token_testing::kUserPin), tavinel::pkcs11::PinLockedException);
}

TEST_F(HostTokenTest, AttachInfoComesFromTheExtendedInformation) {
    SoftTokenFolder folder;
    folder.create(0, "attach");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    const TokenAttachInfo info = token->attachInfo();
    EXPECT_EQ(info.tokenType, TV_TOKEN_TYPE_ONYX);
    // A positive maximum with no attempts used yet, and free memory no larger than total memory.
    EXPECT_GT(info.userPinAttemptsMax, 0u);
    EXPECT_EQ(info.userPinAttemptsLeft, info.userPinAttemptsMax);
    EXPECT_GT(info.memoryTotal, 0u);
    EXPECT_GE(info.memoryTotal, info.memoryFree);

    CK_TOKEN_INFO standard{};
    // The versions must match the standard token information of slot 0, in the order hardware
    // major, hardware minor, firmware major, firmware minor.
    ASSERT_EQ(module.functionList()->C_GetTokenInfo(0, &standard), CKR_OK);
    EXPECT_EQ(info.versions[0], standard.hardwareVersion.major);
    EXPECT_EQ(info.versions[1], standard.hardwareVersion.minor);
    EXPECT_EQ(info.versions[2], standard.firmwareVersion.major);
    EXPECT_EQ(info.versions[3], standard.firmwareVersion.minor);

    // One wrong PIN shows in the attempts left.
    EXPECT_THROW(token->login("00000000"), tavinel::pkcs11::PinIncorrectException);
    // attachInfo asks the module again on every call, so the drop by one shows.
    EXPECT_EQ(token->attachInfo().userPinAttemptsLeft, info.userPinAttemptsMax - 1);
}

TEST_F(HostTokenTest, AttachInfoOfAGoneTokenThrows) {
    SoftTokenFolder folder;
    folder.create(0, "gone");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    // The slot is removed after the token was built, so the next attachInfo throws.
    folder.util("remove --slot 0");
    EXPECT_THROW(token->attachInfo(), tavinel::pkcs11::Pkcs11Exception);
}

}  // namespace

namespace {

// Returns the first listed certificate with the given common name, or null when none has it.
const TokenCert* certificateNamed(const Token& token, const std::string& name) {
    for (const auto& certificate : token.certificates()) {
        if (commonName(certificate->x509()) == name) {
            return certificate.get();
        }
    }
    return nullptr;
}

// A signature made with the token's key verifies under the certificate's public key.
bool signsForCertificate(EVP_PKEY* key, X509* certificate) {
    const unsigned char data[] = "data signed on the token";
    // GOST R 34.10-2012 keys sign the GOST R 34.11-2012 digest of their own size.
    const EVP_MD* digest =
        EVP_get_digestbyname(EVP_PKEY_get_bits(key) > 256 ? "md_gost12_512" : "md_gost12_256");
    // The buffer has the key's maximum signature size; length is updated to the size actually
    // written.
    std::vector<unsigned char> signature(EVP_PKEY_get_size(key));
    size_t length = signature.size();
    openssl::EvpMdCtxPtr sign(EVP_MD_CTX_new());
    if (EVP_DigestSignInit(sign.get(), nullptr, digest, nullptr, key) != 1 ||
        EVP_DigestSign(sign.get(), signature.data(), &length, data, sizeof data) != 1) {
        return false;
    }
    openssl::EvpMdCtxPtr verify(EVP_MD_CTX_new());
    // The check uses the certificate's public key rather than the token key, so it proves that the
    // key belongs to the certificate.
    return EVP_DigestVerifyInit(verify.get(), nullptr, digest, nullptr,
                                X509_get0_pubkey(certificate)) == 1 &&
           EVP_DigestVerify(verify.get(), signature.data(), length, data, sizeof data) == 1;
}

// Before login the private key object is hidden; asking then must not make the key
// unreachable once the user has logged in.
TEST_F(HostTokenTest, PrivateKeyAskedBeforeLoginIsFoundAfterLogin) {
    SoftTokenFolder folder;
    folder.create(0, "keys");
    folder.genGost(0, "01", "a");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    const TokenCert* certificate = certificateNamed(*token, "a");
    ASSERT_NE(certificate, nullptr);

    // Asked twice before login: neither miss may drop the public key entry that the lookup after
    // login needs.
    EXPECT_EQ(token->privateKey(*certificate), nullptr);
    EXPECT_EQ(token->privateKey(*certificate), nullptr);
    token->login(token_testing::kUserPin);
    EVP_PKEY* key = token->privateKey(*certificate);
    ASSERT_NE(key, nullptr);
    // The repeat call returns the cached pointer.
    EXPECT_EQ(token->privateKey(*certificate), key);
    EXPECT_TRUE(signsForCertificate(key, certificate->x509()));
    // No OpenSSL error is left queued by the lookups or the signing.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(HostTokenTest, CertificatesOfOneIdShareOneKey) {
    SoftTokenFolder folder;
    folder.create(0, "shared");
    // A 512-bit key, so signsForCertificate picks the 512-bit digest.
    folder.genGost(0, "01", "a", "2012-512");
    const auto ca = token_testing::makeCerttoolCa(folder.file(""));
    folder.importCert(
        0,
        token_testing::issueForKeyOf(ca, folder.file("a.pem"), "a-issued", folder.file("ai.pem")),
        "01");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    token->login(token_testing::kUserPin);
    const TokenCert* selfSigned = certificateNamed(*token, "a");
    const TokenCert* issued = certificateNamed(*token, "a-issued");
    ASSERT_TRUE(selfSigned != nullptr && issued != nullptr);
    EVP_PKEY* key = token->privateKey(*issued);
    ASSERT_NE(key, nullptr);
    // Same pointer: keys are cached by id, not by certificate.
    EXPECT_EQ(token->privateKey(*selfSigned), key);
    EXPECT_TRUE(signsForCertificate(key, issued->x509()));
}

// The proxy signs on several threads while the control service searches for keys: every key of a
// token and the token's own calls share its one PKCS#11 session, one operation at a time.
TEST_F(HostTokenTest, KeysOfOneTokenUseItsSessionOneAtATime) {
    SoftTokenFolder folder;
    folder.create(0, "keys");
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (size_t i = 0; i < names.size(); ++i) {
        folder.genGost(0, "0" + std::to_string(i + 1), names[i]);
    }
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    token->login(token_testing::kUserPin);
    std::vector<const TokenCert*> certificates;
    for (const std::string& name : names) {
        certificates.push_back(certificateNamed(*token, name));
        ASSERT_NE(certificates.back(), nullptr);
    }
    // Keys for a and b are made first; the other three are searched for while these two sign.
    EVP_PKEY* const keyA = token->privateKey(*certificates[0]);
    EVP_PKEY* const keyB = token->privateKey(*certificates[1]);
    ASSERT_TRUE(keyA != nullptr && keyB != nullptr);

    std::atomic<int> failures{0};
    const auto signer = [&failures](EVP_PKEY* key, X509* certificate) {
        for (int i = 0; i < 100; ++i) {
            if (!signsForCertificate(key, certificate)) {
                ++failures;
            }
        }
    };
    // Two threads each sign 100 times through the shared session while the main thread searches
    // below.
    std::thread first(signer, keyA, certificates[0]->x509());
    std::thread second(signer, keyB, certificates[1]->x509());
    int found = 0;
    for (size_t i = 2; i < certificates.size(); ++i) {
        // Each search takes the session lock and interleaves with the signing threads.
        found += token->privateKey(*certificates[i]) != nullptr ? 1 : 0;
    }
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    // All three remaining keys are found despite the signing running at the same time.
    EXPECT_EQ(found, 3);
}

// A TLS context in use can hold a key after its token object is gone; the key then signs
// nothing, not even through a later session of the same token.
TEST_F(HostTokenTest, AKeyThatOutlivesItsTokenNoLongerSigns) {
    SoftTokenFolder folder;
    folder.create(0, "outlived");
    folder.genGost(0, "01", "a");
    tavinel::pkcs11::Module module;
    auto token = tokenInSlot(module, 0);
    token->login(token_testing::kUserPin);
    const TokenCert* certificate = certificateNamed(*token, "a");
    ASSERT_NE(certificate, nullptr);
    // The certificate is copied because its TokenCert goes away with the token object.
    const openssl::X509Ptr x509(X509_dup(certificate->x509()));
    EVP_PKEY* const key = token->privateKey(*certificate);
    ASSERT_NE(key, nullptr);
    // The test's own reference keeps the key alive after the token's cache releases it.
    EVP_PKEY_up_ref(key);
    const openssl::EvpPkeyPtr held(key);
    EXPECT_TRUE(signsForCertificate(key, x509.get()));

    // Destroying the token closes its session; the held key keeps the engine session object, but
    // that object no longer has an open session.
    token.reset();
    const auto again = tokenInSlot(module, 0);
    again->login(token_testing::kUserPin);
    // Logging in on a new token object does not make the old key work again.
    EXPECT_FALSE(signsForCertificate(key, x509.get()));
    // Empties the error queue that the failed signing filled, so later tests start with no queued
    // errors.
    ERR_clear_error();
}

TEST_F(HostTokenTest, NoSinglePrivateKeyGivesNull) {
    SoftTokenFolder folder;
    folder.create(0, "missing");
    folder.genGost(0, "01", "gone");
    // Deletes the private key object of id 01 with pkcs11-tool, leaving the certificate and the
    // public key.
    token_testing::run(std::string("pkcs11-tool --module '") + TV_SOFTTOKEN_MODULE +
                       "' --slot 0 --login --pin " + token_testing::kUserPin +
                       " --delete-object --type privkey --id 01 2>&1");
    tavinel::pkcs11::Module module;
    const auto token = tokenInSlot(module, 0);
    token->login(token_testing::kUserPin);
    const TokenCert* certificate = certificateNamed(*token, "gone");
    ASSERT_NE(certificate, nullptr);
    // With no private key, each call gives null, and the repeat searches again instead of caching
    // the miss.
    EXPECT_EQ(token->privateKey(*certificate), nullptr);
    EXPECT_EQ(token->privateKey(*certificate), nullptr);

    // A certificate that is not this token's has no key here.
    const TokenCert stranger(certificate->x509(), {0x77});
    EXPECT_EQ(token->privateKey(stranger), nullptr);
}

}  // namespace
