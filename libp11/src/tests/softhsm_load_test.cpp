// Loading real modules: SoftHSM2 has no extended function list and must be refused, leaving
// nothing loaded.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <fstream>
#include <string>

#include "err.h"
#include "libp11.h"
#include "support/test-folder.h"

namespace {
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";

// Reports whether any line of this process's memory map contains name, so a library left loaded
// after a refused load is seen.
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

// Peeks at the newest queued OpenSSL error without removing it; its reason counts only when it
// comes from libp11's library code, and -1 keeps other libraries' errors from passing.
int lastReason() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_libp11_lib() ? ERR_GET_REASON(code) : -1;
}
}  // namespace

TEST(ModuleLoadTest, RefusesModulesWithoutTheExtendedList) {
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    ASSERT_NE(ctx, nullptr);
    // Files that are no modules: a short one, and the start of another machine's library.
    const std::string folder = testing_support::makeTestFolder("libp11-load");
    const std::string shortFile = folder + "/short.so";
    const std::string otherMachine = folder + "/elf32.so";
    // Five bytes, too few for an ELF header.
    std::ofstream(shortFile) << "short";
    std::string elf32(
        "\x7f"
        "ELF\x01\x01\x01",
        7);
    // Zero padding to 128 bytes leaves a header long enough that the loader refuses the class, not
    // the size.
    elf32.resize(128, '\0');
    elf32[16] = 3;  // a shared object
    std::ofstream(otherMachine, std::ios::binary) << elf32;
    struct Case {
        const char* path;
        std::string words;  // the loader's reason the error carries
    };
    const Case cases[] = {
        {kSoftHsm,
         std::string("The PKCS#11 module ") + kSoftHsm + " has no C_EX_GetFunctionListExtended"},
        {"/nonexistent/libtvpkcs11onyx.so",
         "Cannot load the PKCS#11 module /nonexistent/libtvpkcs11onyx.so: "
         "/nonexistent/libtvpkcs11onyx.so: cannot open shared object file"},
        {shortFile.c_str(), ": file too short"},
        {otherMachine.c_str(), ": wrong ELF class: ELFCLASS32"},
        {"libcrypto.so.3", "The PKCS#11 module libcrypto.so.3 has no C_GetFunctionList"},
        {nullptr, "No PKCS#11 module named"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(none)");
        // Cleared for each case so the reason and text belong to this load alone.
        ERR_clear_error();
        EXPECT_EQ(PKCS11_CTX_load(ctx, c.path), -1);
        // Every kind of refusal, from a missing file to a missing entry point, must carry the same
        // libp11 reason.
        EXPECT_EQ(lastReason(), 0x401);
        const char* data = nullptr;
        int flags = 0;
        // The data is only text when ERR_TXT_STRING is set; otherwise an empty string is searched
        // and the case fails.
        ERR_peek_last_error_data(&data, &flags);
        EXPECT_NE(std::string((flags & ERR_TXT_STRING) != 0 ? data : "").find(c.words),
                  std::string::npos)
            << (data != nullptr ? data : "(no text)");
    }
    // The refused SoftHSM2 library must have been unloaded again.
    EXPECT_FALSE(mapped("libsofthsm2.so"));
    EXPECT_EQ(PKCS11_CTX_unload(ctx), 7);  // nothing loaded
    PKCS11_CTX_free(ctx);
}
