// Return codes map to their exception classes and texts; unknown codes to one generic text.
#include <gtest/gtest.h>

#include <functional>

#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {
namespace {

template <typename Expected>
std::function<void(CK_RV)> expectClass() {
    return [](CK_RV rv) { EXPECT_THROW(throwPkcs11Exception(rv), Expected) << rv; };
}

struct CodeCase {
    CK_RV rv;
    const char* text;
    std::function<void(CK_RV)> checkClass;
};

TEST(Pkcs11Exceptions, CodesMapToTheirClassAndText) {
    const CodeCase cases[] = {
        {CKR_CANCEL, "PKCS11: CKR_CANCEL", expectClass<CancelException>()},
        {CKR_PIN_INCORRECT, "PKCS11: CKR_PIN_INCORRECT", expectClass<PinIncorrectException>()},
        {CKR_PIN_LOCKED, "PKCS11: CKR_PIN_LOCKED", expectClass<PinLockedException>()},
        {CKR_TOKEN_NOT_PRESENT, "PKCS11: CKR_TOKEN_NOT_PRESENT",
         expectClass<TokenNotPresentException>()},
        {CKR_SESSION_READ_WRITE_SO_EXISTS, "PKCS11: CKR_SESSION_READ_WRITE_SO_EXISTS",
         expectClass<SessionReadWriteSoExistsException>()},
        {CKR_RANDOM_NO_RNG, "PKCS11: CKR_RANDOM_NO_RNG", expectClass<RandomNoRngException>()},
        {CKR_BUFFER_TOO_SMALL, "PKCS11: CKR_BUFFER_TOO_SMALL",
         expectClass<BufferTooSmallException>()},
        {CKR_CRYPTOKI_NOT_INITIALIZED, "PKCS11: CKR_CRYPTOKI_NOT_INITIALIZED",
         expectClass<CryptokiNotInitializedException>()},
        {CKR_FUNCTION_REJECTED, "PKCS11: CKR_FUNCTION_REJECTED",
         expectClass<FunctionRejectedException>()},
        // No class of their own: not a PKCS#11 code, past the last code, CKR_OK, vendor codes.
        {0x4, "PKCS11: unknown error", expectClass<Pkcs11Exception>()},
        {0x201, "PKCS11: unknown error", expectClass<Pkcs11Exception>()},
        {CKR_OK, "PKCS11: unknown error", expectClass<Pkcs11Exception>()},
        {0x80000001UL, "PKCS11: unknown error", expectClass<Pkcs11Exception>()},
    };
    for (const CodeCase& c : cases) {
        c.checkClass(c.rv);
        try {
            throwPkcs11Exception(c.rv);
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.text) << c.rv;
        }
    }
}

TEST(Pkcs11Exceptions, EveryCoveredCodeHasItsOwnText) {
    // Each listed code throws a class whose text names exactly that code, so no two codes share
    // a class by a slip in the list.
#define TV_CHECK_CODE(stem, code)                 \
    try {                                         \
        throwPkcs11Exception(code);               \
    } catch (const stem##Exception& e) {          \
        EXPECT_STREQ(e.what(), "PKCS11: " #code); \
        ++count;                                  \
    }
    int count = 0;
    TV_PKCS11_RETURN_CODES(TV_CHECK_CODE)
#undef TV_CHECK_CODE
    EXPECT_EQ(count, 86);
}

TEST(Pkcs11Exceptions, AttributeExceptionTexts) {
    EXPECT_STREQ(WrongAttributeTypeException(0).what(), "Wrong PKCS11 attribute type: 0");
    EXPECT_STREQ(WrongAttributeTypeException(0x110).what(), "Wrong PKCS11 attribute type: 272");
    EXPECT_STREQ(WrongAttributeTypeException(0x80000001UL).what(),
                 "Wrong PKCS11 attribute type: 2147483649");
    EXPECT_STREQ(WrongAttributeLengthException().what(), "Wrong PKCS11 attribute length");
}

}  // namespace
}  // namespace pkcs11
}  // namespace tavinel
