// The "PKCS11 library" error library: texts, translation of return values, and text helpers.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <string>

#include "err.h"
#include "libp11-int.h"

namespace {
std::string reasonText(int reason) {
    // The reason is packed under the library's code with function 0. A reason with no registered
    // text gives "".
    const char* text = ERR_reason_error_string(ERR_PACK(ERR_libp11_lib(), 0, reason));
    return text != nullptr ? text : "";
}
}  // namespace

TEST(ErrorsTest, LibraryCodeIsStableAndNamed) {
    ERR_load_PKCS11_strings();
    const int lib = ERR_libp11_lib();
    // A second call to ERR_libp11_lib must give the same code as the first.
    EXPECT_EQ(ERR_libp11_lib(), lib);
    // Packing reason 0 under the library's code yields the library's own name.
    EXPECT_STREQ(ERR_lib_error_string(ERR_PACK(lib, 0, 0)), "PKCS11 library");
}

TEST(ErrorsTest, ReasonTexts) {
    ERR_load_PKCS11_strings();
    const std::pair<int, const char*> cases[] = {
        {0xA0, "PIN incorrect"},
        {0xA, "Cannott lock"},
        {0x191, "Cryptoki already initialized"},
        {0x401, "Unable to load PKCS#11 module"},
        {0x405, "No session open"},
        {0x41E, "Limit on the amount of binary files on device exceeded"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(reasonText(reason), text) << std::hex << reason;
    }
    // 0x416 is what 0x8000000A translates to in the next test. That translated value has no text
    // of its own.
    EXPECT_EQ(reasonText(0x416), "");  // translated vendor values carry no text
}

TEST(ErrorsTest, ReturnValueTranslationKeepsEveryReasonDistinct) {
    // Values with the top bit set move into a reason range of the library's own, and values that
    // cannot be kept distinct become CKR_GENERAL_ERROR. Standard values below that range keep
    // their number.
    const std::pair<CK_RV, int> cases[] = {
        {CKR_OK, 0},
        {CKR_PIN_INCORRECT, 0xA0},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x191},
        {0x80000000UL, CKR_GENERAL_ERROR},  // would read as 0 once OpenSSL drops the top bit
        {0x80000001UL, 0x40F},
        {0x80000006UL, 0x414},
        {0x80000009UL, CKR_GENERAL_ERROR},
        {0x8000000AUL, 0x416},  // would read as 0xA "Cannott lock" untranslated
        {0x8000000BUL, 0x417},
        {0x401UL, CKR_GENERAL_ERROR},  // must not pose as the library's own "Unable to load"
        {0x7FFFFFFFUL, CKR_GENERAL_ERROR},
    };
    for (const auto& [rv, reason] : cases) {
        EXPECT_EQ(pkcs11_ckr_to_reason(rv), reason) << std::hex << rv;
    }
}

TEST(ErrorsTest, RaisedErrorCarriesLibraryAndReason) {
    ERR_clear_error();
    // Raising a translated value leaves exactly one queue entry, with the translated reason 0x416
    // rather than 0xA.
    P11err_rv(0, 0x8000000AUL);
    const unsigned long code = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(code), ERR_libp11_lib());
    EXPECT_EQ(ERR_GET_REASON(code), 0x416);
    EXPECT_EQ(ERR_get_error(), 0UL);
}

TEST(ErrorsTest, StrdupStripsOnlyTrailingBlanks) {
    // Each field is 32 bytes wide. Only the trailing blanks go: leading and inner blanks stay, an
    // all-blank field gives "", and a field with no blanks is kept whole.
    const std::pair<std::string, std::string> cases[] = {
        {"ABC" + std::string(29, ' '), "ABC"},
        {std::string(32, ' '), ""},
        {" A B" + std::string(28, ' '), " A B"},
        {std::string(32, 'x'), std::string(32, 'x')},
    };
    for (const auto& [field, expected] : cases) {
        char* copy = pkcs11_strdup(field.data(), 32);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(std::string(copy), expected);
        OPENSSL_free(copy);
    }
}
