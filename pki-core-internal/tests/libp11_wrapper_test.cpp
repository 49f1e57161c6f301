// Libp11Implementation forwards to the token access library on the software token, and the
// library's errors reach the caller unchanged.
#include <gtest/gtest.h>

#include "Exception.h"
#include "Libp11Implementation.h"
#include "MockLibp11.h"
#include "support/softtoken_fixture.h"

// The tests use the software token that p11test::SoftTokenTest sets up.
class Libp11WrapperTest : public p11test::SoftTokenTest {};

TEST_F(Libp11WrapperTest, OneInstancePerProcessUntilReleased) {
    Libp11Implementation* first = Libp11Implementation::instance();
    EXPECT_EQ(Libp11Implementation::instance(), first);
    // After release, instance() must work again. The new pointer is only checked for non-null,
    // because it may reuse the old address.
    Libp11Implementation::release();
    Libp11Implementation* second = Libp11Implementation::instance();
    ASSERT_NE(second, nullptr);
    // Releasing here lets later tests start without an instance.
    Libp11Implementation::release();
}

TEST_F(Libp11WrapperTest, ForwardsCallsAndErrors) {
    const Libp11Wrapper& p11 = *Libp11Implementation::instance();
    PKCS11_CTX* ctx = p11.PKCS11_CTX_new();
    ASSERT_NE(ctx, nullptr);
    // libp11 calls return 0 on success, so each step is checked against 0.
    ASSERT_EQ(p11.PKCS11_CTX_load(ctx, TV_SOFTTOKEN_MODULE), 0);
    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    ASSERT_EQ(p11.PKCS11_enum_slots(ctx, &slots, &count), 0);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(p11.PKCS11_get_slotid_from_slot(&slots[0]), PKCS11_get_slotid_from_slot(&slots[0]));
    ASSERT_EQ(p11.PKCS11_open_session(&slots[0]), 0);
    // A wrong PIN makes login return -1 and leave CKR_PIN_INCORRECT in OpenSSL's queue, which the
    // next line reads.
    EXPECT_EQ(p11.PKCS11_login(&slots[0], 0, "00000000"), -1);
    EXPECT_EQ(OpensslException().errorCode(), 17);  // PIN_INCORRECT
    EXPECT_EQ(p11.PKCS11_login(&slots[0], 0, p11test::kUserPin), 0);
    EXPECT_EQ(p11.PKCS11_logout(&slots[0]), 0);
    // The slots are released before the module that owns them is unloaded.
    p11.PKCS11_release_all_slots(ctx, slots, count);
    EXPECT_EQ(p11.PKCS11_CTX_unload(ctx), 0);
    p11.PKCS11_CTX_free(ctx);
    Libp11Implementation::release();
}

TEST(MockLibp11Test, StandsInForTheLibrary) {
    MockLibp11 mock;
    // WillOnce lets the call happen once and returns 64.
    EXPECT_CALL(mock, PKCS11_get_key_size(nullptr)).WillOnce(::testing::Return(64));
    // The call goes through a Libp11Wrapper reference, so it reaches the mock only if the method
    // is overridden.
    const Libp11Wrapper& p11 = mock;
    EXPECT_EQ(p11.PKCS11_get_key_size(nullptr), 64);
}
