// The software token's PIN paths give no PIN byte back to the allocator unwiped: this program
// replaces the global operator new/delete (exported to the module it loads) and searches every
// block freed during a PIN call for the PIN, on early returns and refusals as well.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p11_client.h"

namespace {

// Distinct from every other text the token holds, so a hit is a PIN copy.
constexpr const char* kCanaries[] = {"Wp1nCanaryUser", "Wp1nCanarySo77", "Wp1nCanaryWrong"};

std::atomic<bool> g_watching{false};
std::atomic<int> g_leaks{0};

void inspect(void* block) noexcept {
    if (block == nullptr || !g_watching.load(std::memory_order_relaxed)) {
        return;
    }
    const size_t size = malloc_usable_size(block);
    for (const char* canary : kCanaries) {
        if (memmem(block, size, canary, std::strlen(canary)) != nullptr) {
            g_leaks.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void* allocate(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

}  // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, size_t) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
    inspect(block);
    std::free(block);
}

namespace softtoken_test {
namespace {

CK_UTF8CHAR_PTR text(const char* value) {
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(value));
}

class PinWipeTest : public ModuleTest {
protected:
    // Runs one PIN call with the allocator watched; the number of freed blocks that held a PIN.
    template <typename Call>
    int leaksOf(Call call) {
        g_leaks = 0;
        g_watching = true;
        call();
        g_watching = false;
        return g_leaks.load();
    }
};

TEST_F(PinWipeTest, NoPinCallFreesAPinUnwiped) {
    const char* user = kCanaries[0];
    const char* so = kCanaries[1];
    const char* wrong = kCanaries[2];
    makeToken(0, "pins");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = openSession(0, false);
    // The canaries become the token's PINs through the set-up calls themselves.
    ASSERT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(leaksOf([&] {
                  EXPECT_EQ(m_f->C_SetPIN(s, text(kSoPin), std::strlen(kSoPin), text(so),
                                          std::strlen(so)),
                            CKR_OK);
              }),
              0)
        << "C_SetPIN (SO)";
    EXPECT_EQ(leaksOf([&] { EXPECT_EQ(m_f->C_InitPIN(s, text(user), std::strlen(user)), CKR_OK); }),
              0)
        << "C_InitPIN";
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    // A session key, for the operation that a re-authentication confirms the PIN for.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE gost = CKK_GOST28147;
    unsigned char value[32] = {1};
    CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &secret, sizeof secret},
                                  {CKA_KEY_TYPE, &gost, sizeof gost},
                                  {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(m_f->C_CreateObject(s, keyTemplate, 3, &key), CKR_OK);

    struct Case {
        const char* what;
        CK_USER_TYPE type;
        const char* pin;
        CK_RV expected;
        bool withOperation;
    };
    const Case cases[] = {
        {"re-authentication without an operation", CKU_CONTEXT_SPECIFIC, user,
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"re-authentication before login", CKU_CONTEXT_SPECIFIC, user, CKR_USER_NOT_LOGGED_IN,
         true},
        {"unknown user type", 7, user, CKR_USER_TYPE_INVALID, false},
        {"wrong PIN", CKU_USER, wrong, CKR_PIN_INCORRECT, false},
        {"login", CKU_USER, user, CKR_OK, false},
        {"second login", CKU_USER, user, CKR_USER_ALREADY_LOGGED_IN, false},
        {"SO while the user is in", CKU_SO, so, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, false},
        {"re-authentication", CKU_CONTEXT_SPECIFIC, user, CKR_OK, true},
    };
    for (const Case& c : cases) {
        CK_MECHANISM ecb{CKM_GOST28147_ECB, nullptr, 0};
        if (c.withOperation) {
            ASSERT_EQ(m_f->C_EncryptInit(s, &ecb, key), CKR_OK) << c.what;
        }
        EXPECT_EQ(
            leaksOf([&] {
                EXPECT_EQ(m_f->C_Login(s, c.type, text(c.pin), std::strlen(c.pin)), c.expected)
                    << c.what;
            }),
            0)
            << c.what;
        if (c.withOperation) {
            unsigned char out[8];
            CK_ULONG outLen = sizeof out;
            EXPECT_EQ(m_f->C_Encrypt(s, value, 8, out, &outLen), CKR_OK) << c.what;
        }
    }
    EXPECT_EQ(leaksOf([&] {
                  EXPECT_EQ(m_f->C_SetPIN(s, text(wrong), std::strlen(wrong), text(user),
                                          std::strlen(user)),
                            CKR_PIN_INCORRECT);
              }),
              0)
        << "C_SetPIN with a wrong old PIN";
    ASSERT_EQ(m_f->C_CloseAllSessions(0), CKR_OK);

    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(leaksOf([&] {
                  EXPECT_EQ(m_f->C_InitToken(0, text(wrong), std::strlen(wrong), label),
                            CKR_PIN_INCORRECT);
                  EXPECT_EQ(m_f->C_InitToken(0, text(so), std::strlen(so), label), CKR_OK);
              }),
              0)
        << "C_InitToken";
}

// The watch itself: a PIN freed without a wipe is seen.
TEST_F(PinWipeTest, AnUnwipedPinIsSeen) {
    const int leaks = leaksOf([] {
        const size_t length = std::strlen(kCanaries[0]);
        void* copy = ::operator new(length);
        std::memcpy(copy, kCanaries[0], length);
        asm volatile("" : : "r"(copy) : "memory");  // keeps the copy from being optimised out
        ::operator delete(copy);
    });
    EXPECT_GE(leaks, 1);
}

}  // namespace
}  // namespace softtoken_test
