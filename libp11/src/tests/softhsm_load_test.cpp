// Loading real modules: SoftHSM2 has no extended function list and must be refused, leaving
// nothing loaded.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <fstream>
#include <string>

#include "err.h"
#include "libp11.h"

namespace {
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int lastReason() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_libp11_lib() ? ERR_GET_REASON(code) : -1;
}
}  // namespace

TEST(ModuleLoadTest, RefusesModulesWithoutTheExtendedList) {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    ASSERT_NE(ctx, nullptr);
    struct Case {
        const char* path;
    };
    const Case cases[] = {{kSoftHsm}, {"/nonexistent/libtvpkcs11onyx.so"}, {nullptr}};
    for (const Case& c : cases) {
        ERR_clear_error();
        EXPECT_EQ(PKCS11_CTX_load(ctx, c.path), -1);
        EXPECT_EQ(lastReason(), 0x401);
    }
    EXPECT_FALSE(mapped("libsofthsm2.so"));
    EXPECT_EQ(PKCS11_CTX_unload(ctx), 7);  // nothing loaded
    PKCS11_CTX_free(ctx);
}
