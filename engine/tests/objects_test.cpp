// Engine objects and error maps: copy-on-write buffer growth and sharing, reason numbers and
// texts as OpenSSL prints them.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstring>
#include <string>

#include "engine_test_support.h"
#include "tv_engine.h"
#include "util/cow_buffer.h"
#include "util/errors.h"

namespace {

using namespace tveng;

// Objects need the engine (its lock fills the operations tables).
class EngineObjects : public tvtest::EngineLoaded {};

// A buffer with no data (nothing written yet) reads as the empty string instead of dereferencing
// null.
std::string contents(const CowObj& b) {
    const uint8_t* data = b.ops->data(&b);
    return data == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(data), b.ops->size(&b));
}

TEST_F(EngineObjects, CowBufferClonesShareUntilWritten) {
    CowObj a = cowBufferNew();
    ASSERT_NE(a.inst, nullptr);
    // A clone taken before any write keeps its empty contents after the original is written to.
    CowObj empty = a.ops->clone(&a);
    ASSERT_EQ(a.ops->add(&a, reinterpret_cast<const uint8_t*>("abc"), 3), 1);
    EXPECT_EQ(contents(empty), "");

    CowObj b = a.ops->clone(&a);
    // Equal data pointers show that cloning shares the storage instead of copying it.
    EXPECT_EQ(b.ops->data(&b), a.ops->data(&a));  // shared, no copy
    // Writing through b gives b its own copy, and a keeps "abc".
    ASSERT_EQ(b.ops->add(&b, reinterpret_cast<const uint8_t*>("def"), 3), 1);
    EXPECT_EQ(contents(a), "abc");
    EXPECT_EQ(contents(b), "abcdef");
    a.ops->free(&a);
    // free nulls the object's instance, which makes the second free on the next line a no-op.
    EXPECT_EQ(a.inst, nullptr);
    a.ops->free(&a);  // freeing the null object does nothing
    // b's contents survive the release of a, the object it was cloned from.
    EXPECT_EQ(contents(b), "abcdef");
    b.ops->free(&b);
    empty.ops->free(&empty);
}

TEST_F(EngineObjects, CowBufferCapacityDoubles) {
    struct Case {
        size_t first;
        size_t second;
        uint32_t capacity;
    };
    // The capacity starts at 16 and doubles until the total fits. For example {10, 40}: the total
    // is 50, so capacity goes 16, 32, 64 and ends at 64. For {10, 7} the total is 17, one past 16,
    // which gives 32. An add of 0 bytes still gives 16.
    const Case cases[] = {{0, 0, 16}, {10, 7, 32}, {10, 40, 64}, {16, 0, 16}, {17, 0, 32}};
    const std::string bytes(64, 'x');
    for (const Case& c : cases) {
        CowObj b = cowBufferNew();
        ASSERT_EQ(b.ops->add(&b, reinterpret_cast<const uint8_t*>(bytes.data()), c.first), 1);
        if (c.second != 0) {
            ASSERT_EQ(b.ops->add(&b, reinterpret_cast<const uint8_t*>(bytes.data()), c.second), 1);
        }
        EXPECT_EQ(cowBufferCapacity(&b), c.capacity) << c.first << "+" << c.second;
        EXPECT_EQ(b.ops->size(&b), c.first + c.second);
        b.ops->free(&b);
    }
}

TEST_F(EngineObjects, CowBufferRefusesGrowthPastItsBound) {
    CowObj b = cowBufferNew();
    const uint8_t byte = 1;
    ASSERT_EQ(b.ops->add(&b, &byte, 1), 1);
    // A length that would wrap 32 bits, and one just past the bound: refused, contents kept.
    EXPECT_EQ(b.ops->add(&b, &byte, size_t{0xFFFFFFFF}), 0);
    // 1 + kCowMaxSize is one past the bound and is refused as well.
    EXPECT_EQ(b.ops->add(&b, &byte, kCowMaxSize), 0);
    // After the refusals both the size and the capacity are unchanged.
    EXPECT_EQ(b.ops->size(&b), 1u);
    EXPECT_EQ(cowBufferCapacity(&b), 16u);
    b.ops->free(&b);
}

TEST(ErrorMaps, Pkcs11ReasonsFollowAsciiOrder) {
    struct Case {
        CK_RV rv;
        int reason;
        const char* text;
    };
    // Codes that have no entry of their own, both the 0x80000000 value and CKR_ACTION_PROHIBITED,
    // fall to reason 211, pkcs11_unknown_error.
    const Case cases[] = {
        {CKR_ARGUMENTS_BAD, 138, "pkcs11_arguments_bad"},
        {CKR_ATTRIBUTE_READ_ONLY, 139, "pkcs11_attribute_read_only"},
        {CKR_BUFFER_TOO_SMALL, 143, "pkcs11_buffer_too_small"},
        {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, 225, "pkcs11_wrapping_key_type_inconsistent"},
        {CKR_SESSION_HANDLE_INVALID, pkcs11_session_handle_invalid,
         "pkcs11_session_handle_invalid"},
        {0x80000000UL, 211, "pkcs11_unknown_error"},
        {CKR_ACTION_PROHIBITED, 211, "pkcs11_unknown_error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reasonOfCkRv(c.rv), c.reason) << c.text;
        // Each reason number must also map back to its printed text.
        EXPECT_STREQ(reasonText(c.reason), c.text);
    }
}

TEST(ErrorMaps, CryptCodes) {
    EXPECT_EQ(reasonOfCryptCode(1), crypt_not_initialized);
    EXPECT_EQ(reasonOfCryptCode(3), ERR_R_PASSED_INVALID_ARGUMENT);
    EXPECT_EQ(reasonOfCryptCode(4), rng_error);
    EXPECT_EQ(reasonOfCryptCode(8), ERR_R_FATAL);
    EXPECT_EQ(reasonOfCryptCode(17), crypt_internal);
    // Codes past the mapped range (18) or negative codes (-1) give crypt_unknown_error.
    EXPECT_EQ(reasonOfCryptCode(18), crypt_unknown_error);
    EXPECT_EQ(reasonOfCryptCode(-1), crypt_unknown_error);
}

TEST_F(EngineObjects, ReasonTextsAsOpensslPrintsThem) {
    struct Case {
        int reason;
        const char* text;  // nullptr: no text
    };
    const Case cases[] = {{buffer_too_small, "buffer_too_small"},
                          {references_remained, "references_remained"},
                          {wrong_digest_len, "wrong_digest_len"},
                          {unknown_ctrl, nullptr}};
    for (const Case& c : cases) {
        ERR_clear_error();
        TVENG_ERR(c.reason);
        const unsigned long e = ERR_get_error();
        // Every error raised by TVENG_ERR carries the engine's library code.
        EXPECT_EQ(ERR_GET_LIB(e), ERR_TVENG_library_code());
        const char* text = ERR_reason_error_string(e);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        }
    }
    // crypt_internal shares 101: it carries its own name as the error's data.
    ERR_clear_error();
    // Crypt code 17 maps to reason 101, the same number as another reason. The name is therefore
    // carried in the error's data, which is the only way to tell the two apart.
    TVENG_CRYPT_ERR(17);
    const char* data = nullptr;
    int flags = 0;
    const unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    EXPECT_EQ(ERR_GET_REASON(e), 101);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(data, "crypt_internal");

    ERR_clear_error();
    TVENG_GOST_ERR(gost_invalid_mac_size);
    // GOST reasons print with spaces, unlike the underscore texts above.
    EXPECT_STREQ(ERR_reason_error_string(ERR_get_error()), "invalid mac size");
}

}  // namespace
