// A fresh software token per test in a private folder, with helpers to run softtoken-util and
// pkcs11-tool on it, and a loaded token context over the module; for the token library's, the
// core's and the plug-ins' token tests.
#pragma once

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <cstdlib>
#include <string>

#include "err.h"
#include "libp11.h"
#include "support/shell_helpers.h"
#include "support/test-folder.h"

namespace p11test {

inline int lastReason() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_libp11_lib() ? ERR_GET_REASON(code) : -1;
}

constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";

class SoftTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = testing_support::makeTestFolder("libp11");
        ASSERT_FALSE(m_dir.empty());
        setenv("TV_SOFTTOKEN_DIR", (m_dir + "/tokens").c_str(), 1);
        unsetenv("TV_SOFTTOKEN_FAULTS");
        util("create --slot 0 --label 'Lib test' --so-pin " + std::string(kSoPin) + " --pin " +
             kUserPin);
        ERR_clear_error();
    }

    void TearDown() override {
        unload();
        run("rm -rf '" + m_dir + "'");
    }

    std::string util(const std::string& args) {
        return run(std::string(TV_SOFTTOKEN_UTIL) + " " + args);
    }
    std::string tool(const std::string& args) {
        return run("pkcs11-tool --module " + std::string(TV_SOFTTOKEN_MODULE) + " " + args);
    }

    // Loads the module and enumerates its slots; slot 0 holds the test token.
    void load(const char* path = TV_SOFTTOKEN_MODULE) {
        m_ctx = PKCS11_CTX_new();
        ASSERT_NE(m_ctx, nullptr);
        ASSERT_EQ(PKCS11_CTX_load(m_ctx, path), 0);
        ASSERT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), 0);
        ASSERT_GT(m_count, 0u);
        m_slot = &m_slots[0];
        ASSERT_NE(m_slot->token, nullptr);
    }

    void loginUser() {
        ASSERT_EQ(PKCS11_open_session(m_slot), 0);
        ASSERT_EQ(PKCS11_login(m_slot, 0, kUserPin), 0);
    }

    void unload() {
        if (m_ctx == nullptr) {
            return;
        }
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        m_slots = nullptr;
        m_count = 0;
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
        m_ctx = nullptr;
    }

    std::string m_dir;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
    PKCS11_SLOT* m_slot = nullptr;
};

}  // namespace p11test
