// The PKCS#11 wrapper over SoftHSM2, a real third-party module in a private token folder; what
// it reads must equal what pkcs11-tool reads from the same token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "host-exception.h"
#include "pkcs11/exceptions.h"
#include "pkcs11/extended-function-list.h"
#include "pkcs11/module-path.h"
#include "pkcs11/module.h"
#include "support/softhsm-token.h"

namespace tavinel {
namespace pkcs11 {
namespace {

using testing::kDataApplication;
using testing::kSoftHsmModule;
using testing::kUserPin;
using testing::runCommand;

// There are 70 data objects, so the search needs two full 32-handle chunks, a short one of 6, and
// a final empty call.
constexpr int kDataObjects = 70;

// Counts and optionally fails the search calls of a real function list.
struct SearchSpy {
    // The hooks are plain functions stored in a C function table and cannot capture state, so the
    // state lives in static members.
    static CK_FUNCTION_LIST* real;
    static std::vector<CK_ULONG> found;  // the count of each C_FindObjects call
    static int finals;
    static CK_RV failWith;

    static CK_RV findObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                             CK_ULONG* count) {
        // A forced failure returns before the real module is asked and before anything is recorded
        // in found.
        if (failWith != CKR_OK) {
            return failWith;
        }
        const CK_RV rv = real->C_FindObjects(s, objects, max, count);
        // The count is recorded whatever the module returned, so found lists every call that
        // reached the module.
        found.push_back(*count);
        return rv;
    }
    static CK_RV findObjectsFinal(CK_SESSION_HANDLE s) {
        ++finals;
        return real->C_FindObjectsFinal(s);
    }
    static CK_FUNCTION_LIST wrap(CK_FUNCTION_LIST* list) {
        real = list;
        found.clear();
        finals = 0;
        failWith = CKR_OK;
        // The whole table is copied so every other entry still reaches the real module. Only the
        // two search entries are swapped.
        CK_FUNCTION_LIST copy = *list;
        copy.C_FindObjects = &findObjects;
        copy.C_FindObjectsFinal = &findObjectsFinal;
        return copy;
    }
};
CK_FUNCTION_LIST* SearchSpy::real = nullptr;
std::vector<CK_ULONG> SearchSpy::found;
int SearchSpy::finals = 0;
CK_RV SearchSpy::failWith = CKR_OK;

// Reports other counts and lengths than a real function list wrote: a slot list or a found
// chunk longer than its room, an attribute value longer or shorter than written, no length.
struct AnswerSpy {
    static CK_FUNCTION_LIST* real;
    static CK_ULONG extraSlots;      // added to a filled slot list's count
    static CK_ULONG extraFound;      // added to a full chunk's found count
    static CK_ATTRIBUTE_TYPE type;   // the attribute whose length is changed
    static long delta;               // added to its length in a filled read
    static bool unavailableOnQuery;  // its size query answered CK_UNAVAILABLE_INFORMATION
    static int emptyQueries;         // that many of its reads without buffer answered 0

    static CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
        const CK_RV rv = real->C_GetSlotList(present, list, count);
        // Only filled reads are inflated, so the size query still reports the real count and the
        // host allocates that much room.
        if (rv == CKR_OK && list != nullptr) {
            *count += extraSlots;
        }
        return rv;
    }
    static CK_RV findObjects(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                             CK_ULONG* count) {
        const CK_RV rv = real->C_FindObjects(s, objects, max, count);
        // Only a full chunk is inflated, so a short last chunk still ends the search normally.
        // With extraFound 5, the first chunk reports 37 against room 32.
        if (rv == CKR_OK && *count == max) {
            *count += extraFound;
        }
        return rv;
    }
    static CK_RV getAttributeValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t,
                                   CK_ULONG n) {
        const CK_RV rv = real->C_GetAttributeValue(s, o, t, n);
        // Nothing is changed after a failed call, since the loop stops when rv is not CKR_OK.
        for (CK_ULONG i = 0; rv == CKR_OK && i < n; ++i) {
            if (t[i].type != type) {
                continue;
            }
            if (t[i].pValue == nullptr && unavailableOnQuery) {
                t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            } else if (t[i].pValue == nullptr && emptyQueries > 0) {
                --emptyQueries;
                t[i].ulValueLen = 0;
            } else if (t[i].pValue != nullptr) {
                // The sum is done in signed long so a negative delta can shrink the length. A
                // delta of -1 turns the 5-byte "cert1" into 4 bytes.
                t[i].ulValueLen = static_cast<CK_ULONG>(static_cast<long>(t[i].ulValueLen) + delta);
            }
        }
        return rv;
    }
    static CK_FUNCTION_LIST wrap(CK_FUNCTION_LIST* list) {
        real = list;
        // Every knob is reset, so one test's settings never carry into the next wrap.
        extraSlots = extraFound = 0;
        type = CK_UNAVAILABLE_INFORMATION;
        delta = 0;
        unavailableOnQuery = false;
        emptyQueries = 0;
        CK_FUNCTION_LIST copy = *list;
        copy.C_GetSlotList = &getSlotList;
        copy.C_FindObjects = &findObjects;
        copy.C_GetAttributeValue = &getAttributeValue;
        return copy;
    }
};
CK_FUNCTION_LIST* AnswerSpy::real = nullptr;
CK_ULONG AnswerSpy::extraSlots = 0;
CK_ULONG AnswerSpy::extraFound = 0;
CK_ATTRIBUTE_TYPE AnswerSpy::type = CK_UNAVAILABLE_INFORMATION;
long AnswerSpy::delta = 0;
bool AnswerSpy::unavailableOnQuery = false;
int AnswerSpy::emptyQueries = 0;

class SoftHsm : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The token is built once for the whole suite and shared by every test.
        s_token = new testing::SoftHsmToken(testing::makeSoftHsmToken(kDataObjects));
    }
    static void TearDownTestSuite() {
        delete s_token;
        s_token = nullptr;
    }

    void SetUp() override {
        // Each test gets its own Module. A second live module on the same library is refused (see
        // ModuleLifecycle), so the previous test's module must be gone first.
        m_module = std::make_unique<Module>(kSoftHsmModule);
        const auto slots = m_module->slots(true);
        for (const auto& slot : slots) {
            // Empty slots have no token, so token() is checked before it is used. The chosen slot
            // is the one whose serial equals the first serial pkcs11-tool lists.
            if (slot->token() && slot->token()->serialNumber() == serialFromTool()) {
                m_slot = slot;
            }
        }
        // An assertion in SetUp stops the test before its body runs.
        ASSERT_TRUE(m_slot);
    }

    static std::string toolOutput(const std::string& options) {
        return runCommand(std::string("pkcs11-tool --module ") + kSoftHsmModule + " " + options +
                          " 2>/dev/null");
    }
    static std::string serialFromTool() {
        std::smatch match;
        // Being static, the tool is run once per process and its listing is reused.
        static const std::string listing = toolOutput("-L");
        static const std::regex serial(R"(serial num\s*:\s*(\S+))");
        // If there is no match, the result is an empty string, and no slot matches, so the ASSERT
        // in SetUp fails.
        return std::regex_search(listing, match, serial) ? match[1].str() : std::string();
    }

    static testing::SoftHsmToken* s_token;
    std::unique_ptr<Module> m_module;
    std::shared_ptr<Slot> m_slot;
};
testing::SoftHsmToken* SoftHsm::s_token = nullptr;

// "Slot N (0xID): ..." blocks of pkcs11-tool -L, keyed by slot id, fields by name.
std::map<CK_SLOT_ID, std::map<std::string, std::string>> parseSlotListing(const std::string& text) {
    std::map<CK_SLOT_ID, std::map<std::string, std::string>> slots;
    std::istringstream lines(text);
    std::string line;
    std::map<std::string, std::string>* current = nullptr;
    const std::regex header(R"(^Slot \d+ \(0x([0-9a-fA-F]+)\):)");
    // The lazy name group keeps blanks before the colon out of the key. For example, "  token
    // model   : x" gives the key "token model" and the value "x".
    const std::regex field(R"(^\s+([a-z /]+?)\s*:\s*(.*?)\s*$)");
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, match, header)) {
            // The slot id is read as hexadecimal. Field lines before the first header are skipped
            // because current is still null.
            current = &slots[std::stoul(match[1].str(), nullptr, 16)];
        } else if (current != nullptr && std::regex_match(line, match, field)) {
            (*current)[match[1].str()] = match[2].str();
        }
    }
    return slots;
}

TEST_F(SoftHsm, SlotsAndTokenInfoEqualPkcs11Tool) {
    const auto listing = parseSlotListing(toolOutput("-L"));
    std::set<CK_SLOT_ID> toolSlots;
    for (const auto& entry : listing) {
        toolSlots.insert(entry.first);
    }
    std::set<CK_SLOT_ID> ourSlots;
    for (const auto& slot : m_module->slots(true)) {
        ourSlots.insert(slot->slotId());
    }
    EXPECT_EQ(ourSlots, toolSlots);
    // Listing all slots must give the same number as listing those with a token, so every slot
    // here is expected to report one.
    EXPECT_EQ(m_module->slots(false).size(), ourSlots.size());

    const auto& fields = listing.at(m_slot->slotId());
    const std::shared_ptr<Token> token = m_slot->token();
    EXPECT_EQ(token->slotId(), m_slot->slotId());
    EXPECT_EQ(token->serialNumber(), fields.at("serial num"));
    EXPECT_EQ(token->model(), fields.at("token model"));
    EXPECT_EQ(token->manufacturerId(), fields.at("token manufacturer"));
    // The manufacturer text is compared after its blank padding was cut.
    EXPECT_EQ(token->manufacturerId(), "SoftHSM project");
    const TokenVersions& versions = token->versions();
    // The tool prints versions as major.minor, so the numbers are joined the same way.
    EXPECT_EQ(std::to_string(versions.hardwareMajor) + "." + std::to_string(versions.hardwareMinor),
              fields.at("hardware version"));
    EXPECT_EQ(std::to_string(versions.firmwareMajor) + "." + std::to_string(versions.firmwareMinor),
              fields.at("firmware version"));
    // Cached values are refused once the token is gone.
    token->invalidate();
    EXPECT_THROW(token->serialNumber(), TokenNotPresentException);
    EXPECT_THROW(token->versions(), TokenNotPresentException);
    EXPECT_THROW(token->openSession(CKF_RW_SESSION), TokenNotPresentException);
}

TEST_F(SoftHsm, LoginWithRightAndWrongPin) {
    Session session = m_slot->token()->openSession(CKF_RW_SESSION);
    // A handle of 0 would mean no session was opened.
    EXPECT_NE(session.handle(), 0u);
    try {
        session.login("000000", CKU_USER);
        FAIL() << "wrong PIN accepted";
    } catch (const PinIncorrectException& e) {
        EXPECT_STREQ(e.what(), "PKCS11: CKR_PIN_INCORRECT");
    }
    // Only some Pkcs11Exception is required here, since no single code is named for an empty PIN.
    EXPECT_THROW(session.login("", CKU_USER), Pkcs11Exception);
    // A wrong PIN leaves the session usable for the right one.
    session.login(kUserPin, CKU_USER);
    // A second login on the same session is refused with its own exception class.
    EXPECT_THROW(session.login(kUserPin, CKU_USER), UserAlreadyLoggedInException);
}

TEST_F(SoftHsm, SearchesInChunksAndAlwaysFinalises) {
    Session session = m_slot->token()->openSession(0);
    CK_FUNCTION_LIST spied = SearchSpy::wrap(m_module->functionList());
    const FunctionList functions(&spied);
    // This session is opened through the spied table, so only its searches are counted.
    Session spiedSession(&functions, m_slot->slotId(), 0);

    const std::vector<Object> data = spiedSession.findObjects(AttributeTemplate(
        ClassAttribute(ObjectClass::Data), ApplicationAttribute(kDataApplication)));
    EXPECT_EQ(data.size(), static_cast<size_t>(kDataObjects));
    // 70 objects come as 32, 32, 6 and then a 0 that ends the search.
    EXPECT_EQ(SearchSpy::found, (std::vector<CK_ULONG>{32, 32, 6, 0}));
    EXPECT_EQ(SearchSpy::finals, 1);

    SearchSpy::found.clear();
    SearchSpy::finals = 0;
    const std::vector<Object> none =
        spiedSession.findObjects(AttributeTemplate(LabelAttribute("no such object")));
    EXPECT_TRUE(none.empty());
    // With no match, one call answering 0 is enough.
    EXPECT_EQ(SearchSpy::found, (std::vector<CK_ULONG>{0}));
    EXPECT_EQ(SearchSpy::finals, 1);

    SearchSpy::finals = 0;
    SearchSpy::failWith = CKR_DEVICE_ERROR;
    // The failing call surfaces as the exception class for CKR_DEVICE_ERROR, and Final still runs
    // once through the guard.
    EXPECT_THROW(spiedSession.findObjects(AttributeTemplate()), DeviceErrorException);
    EXPECT_EQ(SearchSpy::finals, 1);
}

// Counts and lengths the module cannot mean are refused where they were read past or padded:
// found chunks and slot lists longer than their room, attribute values longer than written or of
// another width than their type's, no length at all. A value that shrank keeps its new length.
TEST_F(SoftHsm, AnswersOfAnotherLengthAreRefused) {
    CK_FUNCTION_LIST lying = AnswerSpy::wrap(m_module->functionList());
    const FunctionList functions(&lying);
    Session session(&functions, m_slot->slotId(), 0);
    // Each lambda runs a fresh search or read, so every spy setting made below takes effect on the
    // next call.
    const auto dataObjects = [&] {
        return session
            .findObjects(AttributeTemplate(ClassAttribute(ObjectClass::Data),
                                           ApplicationAttribute(kDataApplication)))
            .size();
    };
    const auto certificates = [&] {
        return session.findObjects(AttributeTemplate(ClassAttribute(ObjectClass::Certificate)));
    };
    const auto certificate = [&] {
        const std::vector<Object> certs = certificates();
        EXPECT_EQ(certs.size(), 1u);
        return certs.at(0).getAttributes({CKA_LABEL, CKA_TOKEN});
    };
    const auto label = [&] {
        return dynamic_cast<LabelAttribute*>(certificate().find(CKA_LABEL))->value();
    };
    EXPECT_EQ(dataObjects(), static_cast<size_t>(kDataObjects));
    EXPECT_EQ(label(), "cert1");

    AnswerSpy::extraFound = 5;
    // 37 found against room for 32 is refused before any handle is used.
    EXPECT_THROW(dataObjects(), ModuleAnswerException);
    AnswerSpy::extraFound = 0;

    AnswerSpy::type = CKA_LABEL;
    AnswerSpy::delta = 3;
    // A length 3 bytes past the buffer that was given is refused.
    EXPECT_THROW(label(), ModuleAnswerException);
    AnswerSpy::delta = -1;
    // A shorter length is accepted, and the value is cut to it: 5 bytes become 4.
    EXPECT_EQ(label(), "cert");
    AnswerSpy::delta = 0;
    AnswerSpy::unavailableOnQuery = true;
    // A size query that answers "unavailable" surfaces as an invalid attribute type.
    EXPECT_THROW(label(), AttributeTypeInvalidException);
    AnswerSpy::unavailableOnQuery = false;
    // An id first said to be empty is read without a buffer; a length then is none written.
    AnswerSpy::type = CKA_ID;
    AnswerSpy::emptyQueries = 1;
    EXPECT_THROW(certificates().at(0).getAttributes({CKA_ID}), ModuleAnswerException);
    AnswerSpy::emptyQueries = 0;
    AnswerSpy::type = CKA_TOKEN;
    AnswerSpy::delta = -1;
    // A CKA_TOKEN length of 0 is not a bool's width, so the template refuses it.
    EXPECT_THROW(certificate(), WrongAttributeLengthException);
    AnswerSpy::type = CK_UNAVAILABLE_INFORMATION;

    // The slot list read when the module starts, grown by one it did not write.
    m_slot.reset();
    m_module->finalize();
    AnswerSpy::extraSlots = 1;
    EXPECT_THROW(Module{&lying}, ModuleAnswerException);
    AnswerSpy::extraSlots = 0;
    // Without the extra slot, the same table yields a usable module.
    EXPECT_FALSE(Module{&lying}.slots(true).empty());
}

TEST_F(SoftHsm, ObjectListEqualsPkcs11Tool) {
    Session session = m_slot->token()->openSession(0);
    session.login(kUserPin, CKU_USER);

    // pkcs11-tool -O: one header line per object, then its label.
    const std::string listing = toolOutput(std::string("-O --login --pin ") + kUserPin);
    std::vector<std::pair<std::string, std::string>> expected;
    std::istringstream lines(listing);
    std::string line;
    const std::regex header(
        R"(^(Data object|Certificate Object|Public Key Object|Private Key Object))");
    // The quotes around a label are optional and are not kept.
    const std::regex label(R"(^\s+label:\s+'?(.*?)'?\s*$)");
    std::smatch match;
    while (std::getline(lines, line)) {
        if (std::regex_search(line, match, header)) {
            expected.emplace_back(match[1].str(), "");
        } else if (!expected.empty() && std::regex_match(line, match, label)) {
            expected.back().second = match[1].str();
        }
    }
    // The total is the 70 data objects plus one certificate, one public key and one private key.
    ASSERT_EQ(expected.size(), static_cast<size_t>(kDataObjects + 3));

    const std::map<ObjectClass, std::string> names = {
        {ObjectClass::Data, "Data object"},
        {ObjectClass::Certificate, "Certificate Object"},
        {ObjectClass::PublicKey, "Public Key Object"},
        {ObjectClass::PrivateKey, "Private Key Object"},
    };
    std::vector<std::pair<std::string, std::string>> ours;
    // An empty template matches every object. The login makes private objects visible to both
    // listings.
    for (const Object& object : session.findObjects(AttributeTemplate())) {
        const AttributeTemplate values = object.getAttributes({CKA_CLASS, CKA_LABEL});
        const ObjectClass cls = dynamic_cast<ClassAttribute*>(values.find(CKA_CLASS))->value();
        ours.emplace_back(names.at(cls),
                          dynamic_cast<LabelAttribute*>(values.find(CKA_LABEL))->value());
    }
    // SoftHSM2 keeps objects in a hash set, so its order differs between sessions.
    std::sort(ours.begin(), ours.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ours, expected);
}

TEST_F(SoftHsm, ReadsAttributesOfCertificateAndKeys) {
    Session session = m_slot->token()->openSession(CKF_RW_SESSION);
    session.login(kUserPin, CKU_USER);

    const std::vector<Object> certs = session.findObjects(
        AttributeTemplate(ClassAttribute(ObjectClass::Certificate), TokenAttribute(true),
                          CertificateTypeAttribute(CertificateType::X509)));
    ASSERT_EQ(certs.size(), 1u);
    // CKA_ID is asked twice but kept once, so 6 requested types give 5 attributes.
    const AttributeTemplate values =
        certs[0].getAttributes({CKA_VALUE, CKA_ID, CKA_LABEL, CKA_ID, CKA_TOKEN, CKA_PRIVATE});
    EXPECT_EQ(values.size(), 5u);
    EXPECT_EQ(dynamic_cast<ValueAttribute*>(values.find(CKA_VALUE))->value(),
              s_token->certificateDer);
    EXPECT_EQ(dynamic_cast<IdAttribute*>(values.find(CKA_ID))->value(),
              std::vector<unsigned char>{1});
    EXPECT_EQ(dynamic_cast<LabelAttribute*>(values.find(CKA_LABEL))->value(), "cert1");
    EXPECT_EQ(dynamic_cast<TokenAttribute*>(values.find(CKA_TOKEN))->value(), CK_TRUE);
    EXPECT_EQ(dynamic_cast<PrivateAttribute*>(values.find(CKA_PRIVATE))->value(), CK_FALSE);

    const std::vector<Object> privateKeys = session.findObjects(AttributeTemplate(
        ClassAttribute(ObjectClass::PrivateKey), IdAttribute({2}), PrivateAttribute(true)));
    ASSERT_EQ(privateKeys.size(), 1u);
    const AttributeTemplate keyValues =
        privateKeys[0].getAttributes({CKA_KEY_TYPE, CKA_SIGN, CKA_MODULUS});
    EXPECT_EQ(dynamic_cast<KeyTypeAttribute*>(keyValues.find(CKA_KEY_TYPE))->value(), KeyType::Rsa);
    EXPECT_EQ(dynamic_cast<SignAttribute*>(keyValues.find(CKA_SIGN))->value(), CK_TRUE);
    // 128 modulus bytes make a 1024-bit RSA key.
    EXPECT_EQ(keyValues.find(CKA_MODULUS)->size(), 128u);

    // One unreadable attribute fails the whole read; a type without a class is refused.
    EXPECT_THROW(privateKeys[0].getAttributes({CKA_ID, CKA_PRIVATE_EXPONENT}),
                 AttributeSensitiveException);
    const std::vector<Object> publicKeys = session.findObjects(
        AttributeTemplate(ClassAttribute(ObjectClass::PublicKey), IdAttribute({2})));
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(publicKeys[0].getAttributes({CKA_MODULUS}).find(CKA_MODULUS)->size(), 128u);
    // CKA_MODULUS_BITS has no attribute class, so the whole read is refused even though
    // CKA_MODULUS alone succeeds.
    EXPECT_THROW(publicKeys[0].getAttributes({CKA_MODULUS, CKA_MODULUS_BITS}),
                 WrongAttributeTypeException);
}

TEST_F(SoftHsm, ModuleLifecycle) {
    // One initialisation per process: a second module on the same library is refused.
    EXPECT_THROW(Module second(kSoftHsmModule), CryptokiAlreadyInitializedException);
    // SoftHSM2 has neither slot events nor the vendor list.
    EXPECT_THROW(m_module->waitForSlotEvent(), FunctionNotSupportedException);
    EXPECT_THROW(ExtendedFunctionList{m_module->handle()}, FunctionNotSupportedException);
    m_module->finalize();
    // A second finalize reports that the library is no longer initialised.
    EXPECT_THROW(m_module->finalize(), CryptokiNotInitializedException);
    // The module is dropped so the default-constructed module below can initialise the library
    // again.
    m_module.reset();

    // The module named by the setting.
    setenv(kModulePathVariable, kSoftHsmModule, 1);
    {
        // Default construction takes the library path from the environment variable.
        const Module byEnvironment;
        EXPECT_FALSE(byEnvironment.slots(true).empty());
    }
    unsetenv(kModulePathVariable);
}

TEST(ModulePath, NeverABareName) {
    // The library name replaces the last path component of the program path. A program at the root
    // gives "/libtvpkcs11onyx.so".
    EXPECT_EQ(modulePathBeside("/opt/tavinel/bin/tvlink"), "/opt/tavinel/bin/libtvpkcs11onyx.so");
    EXPECT_EQ(modulePathBeside("/tvlink"), "/libtvpkcs11onyx.so");
    EXPECT_THROW(modulePathBeside(""), RuntimeException);
    // A name without any directory is refused, as is an empty path.
    EXPECT_THROW(modulePathBeside("tvlink"), RuntimeException);

    setenv(kModulePathVariable, "libsofthsm2.so", 1);
    // A bare library name in the variable is refused rather than left to the loader's search.
    EXPECT_THROW(modulePath(), RuntimeException);
    setenv(kModulePathVariable, "/nowhere/libtvpkcs11onyx.so", 1);
    // modulePath does not check that the file exists. The failure comes only when loading, and its
    // text names the path.
    EXPECT_EQ(modulePath(), "/nowhere/libtvpkcs11onyx.so");
    try {
        Module missing;
        FAIL() << "a missing library loaded";
    } catch (const RuntimeException& e) {
        EXPECT_NE(std::string(e.what()).find("/nowhere/libtvpkcs11onyx.so"), std::string::npos);
    }
    unsetenv(kModulePathVariable);
    // Without the setting: beside this test program.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Without the variable, the path is built beside the running executable, which is read through
    // /proc/self/exe.
    EXPECT_EQ(modulePath(),
              std::filesystem::path(self).parent_path().string() + "/libtvpkcs11onyx.so");
}

}  // namespace
}  // namespace pkcs11
}  // namespace tavinel
