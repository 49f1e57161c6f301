// The PKCS#11 wrapper over the software token (the stand-in for the maker's module): slot events
// as tokens are inserted and removed, a blocking wait released by finalize, the vendor list.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <string>

#include "pkcs11/exceptions.h"
#include "pkcs11/extended-function-list.h"
#include "pkcs11/module-path.h"
#include "pkcs11/module.h"
#include "support/softhsm-token.h"
#include "support/test-folder.h"

namespace tavinel {
namespace pkcs11 {
namespace {

using testing::runCommand;

class SoftToken : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TV_SOFTTOKEN_DIR", testing_support::makeTestFolder("softtoken").c_str(), 1);
        setenv("TV_TEST_SO_PIN", "87654321", 1);
        setenv("TV_TEST_USER_PIN", "12345678", 1);
        setenv(kModulePathVariable, TV_SOFTTOKEN_MODULE, 1);
        create(0, "first");
    }
    void TearDown() override { unsetenv(kModulePathVariable); }

    static std::string util(const std::string& arguments) {
        return runCommand(std::string(TV_SOFTTOKEN_UTIL) + " " + arguments + " 2>&1");
    }
    static void create(int slot, const std::string& label) {
        util("create --slot " + std::to_string(slot) +
             " --so-pin-env TV_TEST_SO_PIN --pin-env TV_TEST_USER_PIN --label " + label);
    }
};

TEST_F(SoftToken, SlotEventsFollowInsertAndRemove) {
    Module module;  // found through the setting
    ASSERT_EQ(module.slots(true).size(), 1u);
    const std::shared_ptr<Slot> first = module.slots(true).front();
    EXPECT_EQ(first->slotId(), 0u);
    EXPECT_EQ(first->token()->manufacturerId(), "Morvik Co.");

    // A token in a slot the module has not seen yet: a new Slot with a Token.
    create(3, "second");
    const std::shared_ptr<Slot> third = module.waitForSlotEvent();
    ASSERT_EQ(third->slotId(), 3u);
    const std::shared_ptr<Token> token = third->token();
    ASSERT_TRUE(token);
    const std::string serial = token->serialNumber();
    EXPECT_FALSE(serial.empty());
    EXPECT_EQ(module.slots(true).size(), 2u);

    // Removal: the same Slot, now empty; the old Token is gone for good.
    util("remove --slot 3");
    EXPECT_EQ(module.waitForSlotEvent(), third);
    EXPECT_FALSE(third->token());
    EXPECT_THROW(token->serialNumber(), TokenNotPresentException);
    EXPECT_EQ(module.slots(true).size(), 1u);
    EXPECT_EQ(module.slots(false).size(), 2u);

    // Inserted again: the same Slot with a new Token.
    util("insert --slot 3 --serial " + serial);
    EXPECT_EQ(module.waitForSlotEvent(), third);
    ASSERT_TRUE(third->token());
    EXPECT_NE(third->token(), token);
    EXPECT_EQ(third->token()->serialNumber(), serial);
    EXPECT_FALSE(token->present());
}

TEST_F(SoftToken, AListTheModuleEmptiesAfterLoadingIsNotCalledThrough) {
    // The wrapper calls its own copy of the list it checked, whatever becomes of the module's.
    void* library = dlopen(TV_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto* getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* real = nullptr;
    ASSERT_EQ(getList(&real), CKR_OK);
    CK_FUNCTION_LIST own = *real;
    {
        Module module(&own);
        own = CK_FUNCTION_LIST{};
        create(3, "second");
        const std::shared_ptr<Slot> third = module.waitForSlotEvent();
        EXPECT_EQ(third->slotId(), 3u);
        EXPECT_TRUE(third->token());
    }
    dlclose(library);
}

TEST_F(SoftToken, FinalizeReleasesABlockedWait) {
    Module module;
    auto waiting = std::async(std::launch::async, [&module] { module.waitForSlotEvent(); });
    module.finalize();
    EXPECT_THROW(waiting.get(), CryptokiNotInitializedException);
    // The destructor does not finalise a second time.
}

TEST_F(SoftToken, FailedConstructionFinalisesTheModule) {
    struct Case {
        const char* fault;
        std::function<void()> construct;
    };
    const Case cases[] = {
        // The slot list fails after C_Initialize: the guard finalises before the exception goes.
        {"C_GetSlotList:1:0x30", [] { EXPECT_THROW(Module(), DeviceErrorException); }},
        {"C_Initialize:1:0x191",
         [] { EXPECT_THROW(Module(), CryptokiAlreadyInitializedException); }},
    };
    for (const Case& c : cases) {
        setenv("TV_SOFTTOKEN_FAULTS", c.fault, 1);
        c.construct();
        unsetenv("TV_SOFTTOKEN_FAULTS");
        // Not left initialised: a new module initialises and reads its slot.
        const Module module;
        EXPECT_EQ(module.slots(true).size(), 1u) << c.fault;
    }
}

TEST_F(SoftToken, VendorListGivesExtendedInfoAndProfiles) {
    Module module;
    const CK_SLOT_ID slot = module.slots(true).front()->slotId();
    const ExtendedFunctionList vendor(module.handle());

    TV_TOKEN_INFO_EXTENDED info{};
    info.ulSizeofThis = sizeof info;
    vendor.getTokenInfoExtended(slot, &info);
    EXPECT_EQ(info.ulTokenType, TV_TOKEN_TYPE_ONYX);
    EXPECT_GT(info.ulMaxUserPinRetries, 0u);
    EXPECT_EQ(info.ulUserPinRetriesLeft, info.ulMaxUserPinRetries);
    EXPECT_GE(info.ulTotalMemory, info.ulFreeMemory);

    TV_PROFILE_LIST list{nullptr, 0};
    vendor.profileControl(slot, TV_PROFILE_GET_LIST, &list);
    std::vector<CK_ULONG> values(list.ulCount);
    if (!values.empty()) {
        list.pValues = values.data();
        vendor.profileControl(slot, TV_PROFILE_GET_LIST, &list);
        vendor.profileControl(slot, TV_PROFILE_SELECT, values.data());
    }
    EXPECT_THROW(vendor.getTokenInfoExtended(15, &info), Pkcs11Exception);
}

TEST_F(SoftToken, WrongPinAndSessions) {
    Module module;
    const std::shared_ptr<Token> token = module.slots(true).front()->token();
    Session session = token->openSession(CKF_RW_SESSION);
    try {
        session.login("00000000", CKU_USER);
        FAIL() << "wrong PIN accepted";
    } catch (const PinIncorrectException& e) {
        EXPECT_STREQ(e.what(), "PKCS11: CKR_PIN_INCORRECT");
    }
    session.login("12345678", CKU_USER);

    // A token that went between the event and the session: the token is invalidated.
    util("remove --slot 0");
    EXPECT_THROW(token->openSession(CKF_RW_SESSION), TokenNotPresentException);
    EXPECT_FALSE(token->present());
}

}  // namespace
}  // namespace pkcs11
}  // namespace tavinel
