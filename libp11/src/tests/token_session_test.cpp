// Slots, tokens, sessions, login and PINs on the software token, cross-checked with pkcs11-tool.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "support/softtoken_fixture.h"

using p11test::kSoPin;
using p11test::kUserPin;
using p11test::lastReason;

// Uses the soft-token fixture unchanged; each test below loads the module and works with slot 0
// unless stated otherwise.
class TokenSessionTest : public p11test::SoftTokenTest {};

// STREQ on the label and manufacturer shows that the padded PKCS#11 text fields come back with
// their trailing blanks removed.
TEST_F(TokenSessionTest, LoadsModuleAndReadsTokensWithoutTrailingBlanks) {
    load();
    EXPECT_STREQ(m_ctx->manufacturer, "Morvik Co.");
    EXPECT_STREQ(m_slot->token->label, "Lib test");
    EXPECT_STREQ(m_slot->token->manufacturer, "Morvik Co.");
    EXPECT_TRUE(m_slot->token->tokenInitialized);
    EXPECT_TRUE(m_slot->token->userPinInitialized);
    // PIN length limits are copied from the module's token information.
    EXPECT_EQ(m_slot->token->minPinLength, 6u);
    EXPECT_EQ(m_slot->token->maxPinLength, 32u);
    // Slots without a token folder are empty slots.
    ASSERT_GT(m_count, 1u);
    // Slot index 1 has no token, and its slot id is 1.
    EXPECT_EQ(m_slots[1].token, nullptr);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&m_slots[1]), 1u);
}

TEST_F(TokenSessionTest, ModuleAlreadyInitialisedByAnotherComponentLoads) {
    // dlopen of the same path returns the already loaded module, so C_Initialize below leaves it
    // initialised before the library loads it.
    void* other = dlopen(TV_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(other, nullptr);
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(other, "C_GetFunctionList"));
    CK_FUNCTION_LIST* list = nullptr;
    ASSERT_EQ(getList(&list), CKR_OK);
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    // The load has to succeed even though the module was initialised first.
    load();
    EXPECT_STREQ(m_ctx->manufacturer, "Morvik Co.");
    unload();
    // The second user finalises only after the library has unloaded, and then drops its own
    // reference to the module.
    list->C_Finalize(nullptr);
    dlclose(other);
}

TEST_F(TokenSessionTest, LoadsThroughAUtf8Path) {
    // A directory name with non-ASCII characters and a space, quoted for the shell.
    const std::string dir = m_dir + "/модуль токена";
    p11test::run("mkdir -p '" + dir + "' && cp " + TV_SOFTTOKEN_MODULE + " '" + dir +
                 "/libtvpkcs11onyx.so'");
    load((dir + "/libtvpkcs11onyx.so").c_str());
    EXPECT_STREQ(m_ctx->manufacturer, "Morvik Co.");
}

// Covers an unchecked login through another session, wrong and correct PINs, and switching between
// SO and user login.
TEST_F(TokenSessionTest, LoginStatesAndWrongPin) {
    load();
    ASSERT_EQ(PKCS11_open_session(m_slot), 0);
    // A login another session holds answers the slot's login with CKR_USER_ALREADY_LOGGED_IN:
    // taken as the login, but told apart as one whose PIN the token never checked, until the
    // next login or logout.
    PKCS11_session_ref* ref = PKCS11_get_session_ref(m_slot);
    ASSERT_NE(ref, nullptr);
    CK_FUNCTION_LIST* list = ref->functionList;
    OPENSSL_free(ref);
    CK_SESSION_HANDLE other = CK_INVALID_HANDLE;
    // A second session opened directly on the module, outside the library.
    ASSERT_EQ(list->C_OpenSession(PKCS11_get_slotid_from_slot(m_slot), CKF_SERIAL_SESSION, nullptr,
                                  nullptr, &other),
              CKR_OK);
    // PKCS#11 logins belong to the application, so logging in this session also logs in the
    // library's session.
    ASSERT_EQ(list->C_Login(other, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kUserPin)),
                            std::strlen(kUserPin)),
              CKR_OK);
    EXPECT_EQ(PKCS11_login_unchecked(m_slot), 0);  // not logged in
    // The wrong PIN still returns 0, because the module answers that a user is already logged in.
    EXPECT_EQ(PKCS11_login(m_slot, 0, "00000000"), 0);
    EXPECT_EQ(PKCS11_login_unchecked(m_slot), 1);
    EXPECT_EQ(PKCS11_logout(m_slot), 0);  // the module's one login ends
    EXPECT_EQ(PKCS11_login_unchecked(m_slot), 0);
    list->C_CloseSession(other);

    // Now that no one is logged in, the PIN is checked and refused with CKR_PIN_INCORRECT.
    EXPECT_EQ(PKCS11_login(m_slot, 0, "00000000"), -1);
    EXPECT_EQ(lastReason(), 0xA0);
    const char* text = ERR_reason_error_string(ERR_peek_last_error());
    EXPECT_STREQ(text, "PIN incorrect");
    // Logs in as security officer with the SO PIN.
    EXPECT_EQ(PKCS11_login(m_slot, 1, kSoPin), 0);
    // A user login replaces the SO login.
    EXPECT_EQ(PKCS11_login(m_slot, 0, kUserPin), 0);
    // This login checked the PIN, so the unchecked mark is cleared.
    EXPECT_EQ(PKCS11_login_unchecked(m_slot), 0);
    EXPECT_EQ(PKCS11_get_session_info(m_slot), 0);
    EXPECT_EQ(PKCS11_logout(m_slot), 0);
    EXPECT_EQ(PKCS11_logout(m_slot), 0);  // not logged in: nothing to do
}

// Checks that a logout made directly on the module is noticed by the library.
TEST_F(TokenSessionTest, LogoutBehindTheLibrarysBackIsNoticed) {
    load();
    loginUser();
    PKCS11_session_ref* ref = PKCS11_get_session_ref(m_slot);
    ASSERT_NE(ref, nullptr);
    // Logs out on the module directly, so the library still records a login.
    ASSERT_EQ(ref->functionList->C_Logout(ref->session), CKR_OK);
    OPENSSL_free(ref);
    ERR_clear_error();
    // The session info shows the lost login, so the call returns -1.
    EXPECT_EQ(PKCS11_get_session_info(m_slot), -1);
    EXPECT_EQ(ERR_peek_last_error(), 0UL);  // not locked: no error
    EXPECT_EQ(PKCS11_logout(m_slot), 0);    // the library knows it is logged out
    EXPECT_EQ(PKCS11_login(m_slot, 0, kUserPin), 0);
}

// Checks that closing the session also clears the library's login state.
TEST_F(TokenSessionTest, ClosingTheSessionEndsTheLogin) {
    load();
    loginUser();
    ASSERT_EQ(pkcs11_close_session(m_slot), 0);
    ASSERT_EQ(PKCS11_open_session(m_slot), 0);
    // A stale login mark would read the fresh public session as a login lost behind our back.
    EXPECT_EQ(PKCS11_get_session_info(m_slot), 0);
}

// Checks that a PIN change reaches the token, so pkcs11-tool accepts only the new PIN.
TEST_F(TokenSessionTest, PinChangeIsSeenByPkcs11Tool) {
    load();
    loginUser();
    PKCS11_TOKEN* token = m_slot->token;
    ASSERT_EQ(PKCS11_change_pin(m_slot, kUserPin, "11112222"), 0);
    EXPECT_EQ(m_slot->token, token);  // rebuilt in place
    unload();
    // After unloading, an independent client logs in with the new PIN and is refused with the old
    // one.
    EXPECT_NE(tool("--login --pin 11112222 -O").find("Using slot"), std::string::npos);
    EXPECT_NE(tool("--login --pin 12345678 -O").find("CKR_PIN_INCORRECT"), std::string::npos);
}

TEST_F(TokenSessionTest, VendorReturnValuesKeepTheirMeaning) {
    // Set before load so the software token injects the listed return values into C_SetPIN and
    // C_Login.
    setenv("TV_SOFTTOKEN_FAULTS", "C_SetPIN:1:0x8000000A,C_Login:1:0x80000009", 1);
    load();
    ASSERT_EQ(PKCS11_open_session(m_slot), 0);
    EXPECT_EQ(PKCS11_login(m_slot, 0, kUserPin), -1);
    // The injected C_Login value is reported as CKR_GENERAL_ERROR, and the next login succeeds.
    EXPECT_EQ(lastReason(), CKR_GENERAL_ERROR);
    ASSERT_EQ(PKCS11_login(m_slot, 0, kUserPin), 0);
    EXPECT_EQ(PKCS11_change_pin(m_slot, kUserPin, "11112222"), -1);
    // The injected C_SetPIN value is reported as 0x416.
    EXPECT_EQ(lastReason(), 0x416);
}

// Checks that wrong PINs lock the user PIN, and that the SO can unblock it and set a new one.
TEST_F(TokenSessionTest, WrongPinsLockAndTheOfficerUnblocks) {
    load();
    ASSERT_EQ(PKCS11_open_session(m_slot), 0);
    int attempts = 0;
    // Keeps trying the wrong PIN while each try is refused as incorrect; the cap of 20 ends the
    // loop if the token never locks.
    while (attempts < 20 && PKCS11_login(m_slot, 0, "00000000") != 0 && lastReason() == 0xA0) {
        ++attempts;
    }
    EXPECT_EQ(lastReason(), 0xA4);  // "PIN locked"
    // Refreshes the token state, so userPinLocked reflects the lock.
    ASSERT_EQ(PKCS11_check_token(m_ctx, m_slot), 0);
    EXPECT_TRUE(m_slot->token->userPinLocked);
    PKCS11_token_info_ex_st info{};
    ASSERT_EQ(PKCS11_get_token_info_ex(m_slot, &info), 0);
    EXPECT_EQ(info.userRetriesLeft, 0u);
    EXPECT_EQ(info.userPinLocked, 1);
    ASSERT_EQ(PKCS11_login(m_slot, 1, kSoPin), 0);
    ASSERT_EQ(PKCS11_unblock_user_pin(m_slot), 0);
    EXPECT_FALSE(m_slot->token->userPinLocked);
    // Sets a new user PIN while the SO is logged in; the user then logs in with it.
    ASSERT_EQ(PKCS11_init_pin(m_slot->token, "55556666"), 0);
    EXPECT_EQ(PKCS11_login(m_slot, 0, "55556666"), 0);
}

// Checks that formatting with the SO PIN sets a new user PIN and label, and that the new label is
// visible outside the library.
TEST_F(TokenSessionTest, FormatResetsTheSlotAndRelabels) {
    load();
    loginUser();
    const char label[] = "Formatted";
    ASSERT_EQ(
        PKCS11_format_token(m_slot, kSoPin, strlen(kSoPin), "22223333", 8, label, strlen(label)),
        0);
    // The session and login are gone with the format; the next login opens a fresh session.
    EXPECT_EQ(PKCS11_login(m_slot, 0, "22223333"), 0);
    unload();
    EXPECT_NE(tool("-T").find("Formatted"), std::string::npos);
}

// Checks the extended token information, hardware features, journal size query and random
// generation.
TEST_F(TokenSessionTest, VendorInformationFeaturesJournalAndRandom) {
    load();
    loginUser();
    PKCS11_token_info_ex_st info{};
    ASSERT_EQ(PKCS11_get_token_info_ex(m_slot, &info), 0);
    EXPECT_NE(info.freeMemory, 0u);
    EXPECT_EQ(info.userPinLocked, 0);
    // A null output structure is refused.
    EXPECT_EQ(PKCS11_get_token_info_ex(m_slot, nullptr), -1);
    PKCS11_hw_feature_info features{};
    EXPECT_EQ(PKCS11_get_hw_feature_info(m_slot, &features), 0);
    size_t journalSize = 0;
    // A null buffer asks only for the journal size.
    EXPECT_EQ(PKCS11_get_journal(m_slot, nullptr, &journalSize), 0);
    unsigned char random[32] = {};
    unsigned char zero[32] = {};
    ASSERT_EQ(PKCS11_generate_random(m_slot, random, sizeof random), 0);
    // Thirty-two random bytes that are all zero would mean the buffer was never filled.
    EXPECT_NE(memcmp(random, zero, sizeof random), 0);
}

// Checks that several changes to one slot between two waits come back as one event that shows the
// final state.
TEST_F(TokenSessionTest, SlotEventsAreCoalescedPerSlot) {
    // Creates a second token in slot 2 with the same PINs as the first.
    util("create --slot 2 --label Second --so-pin " + std::string(kSoPin) + " --pin " + kUserPin);
    load();
    PKCS11_SLOT* events = nullptr;
    unsigned int count = 0;
    // Drain whatever the start-up reported.
    ASSERT_EQ(PKCS11_wait_for_slot_event(m_ctx, &events, &count), 0);
    PKCS11_release_all_slots(m_ctx, events, count);
    const std::string list = util("list");
    const size_t at = list.find("\"Second\" serial ");
    ASSERT_NE(at, std::string::npos) << list;
    // The serial is the rest of the "Second" line in util's listing; it is needed to put the same
    // token back in.
    const std::string serial = list.substr(at + 17, list.find('\n', at) - at - 17);
    // Out, in and out again: several changes of slot 2 between two calls.
    util("remove --slot 2");
    util("insert --slot 2 --serial " + serial);
    util("remove --slot 2");
    ASSERT_EQ(PKCS11_wait_for_slot_event(m_ctx, &events, &count), 0);
    // Three changes of slot 2 give a single event.
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(PKCS11_get_slotid_from_slot(&events[0]), 2u);
    // The final state is removed, so the reported slot has no token.
    EXPECT_EQ(events[0].token, nullptr);
    PKCS11_release_all_slots(m_ctx, events, count);
    ASSERT_EQ(PKCS11_wait_for_slot_event(m_ctx, &events, &count), 0);
    EXPECT_EQ(count, 0u);
    // Nothing is left to report: the count is 0 and the array pointer is null.
    EXPECT_EQ(events, nullptr);
}
