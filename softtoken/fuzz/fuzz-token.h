// The software token as its fuzz targets use it: one process-wide token folder with a token in
// slot 0 (its PIN stretched as little as the token allows), the module initialised from it
// through its own C_GetFunctionList, and a logged-in read-write session. Used by the object-file
// and token-file fuzz targets.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <string>

#include "bytes.h"
#include "file_util.h"
#include "token.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace softtoken_fuzz {

struct FuzzToken {
    std::string root;
    std::string slot0;
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
};

inline const FuzzToken& fuzzToken() {
    static const FuzzToken token = [] {
        FuzzToken t;
        const char* base = std::getenv("TV_TEST_TMP");
        std::string pattern =
            std::string(base != nullptr ? base : "/tmp") + "/softtoken-fuzz.XXXXXX";
        softtoken::makePrivateDirs(base != nullptr ? base : "/tmp");
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        t.root = pattern;
        t.slot0 = t.root + "/slot-0";
        setenv("TV_SOFTTOKEN_DIR", t.root.c_str(), 1);
        // The fewest the token takes: a target logs in again for every input.
        setenv("TV_SOFTTOKEN_KDF_ITERATIONS", "1000", 1);
        const std::string userText = "12345678", soText = "87654321";
        const softtoken::Pin user(userText.begin(), userText.end());
        const softtoken::Pin so(soText.begin(), soText.end());
        softtoken::Token::create(t.slot0, "fuzz", so, &user, 10);
        CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
        if (C_GetFunctionList(&t.f) != CKR_OK || t.f->C_Initialize(nullptr) != CKR_OK ||
            t.f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                               &t.session) != CKR_OK ||
            t.f->C_Login(t.session, CKU_USER, pin, sizeof pin) != CKR_OK) {
            std::abort();
        }
        return t;
    }();
    return token;
}

}  // namespace softtoken_fuzz
