// Reference counting of the shared session object, also from many threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "p11_session.h"

TEST(SessionObjectTest, CountsReferences) {
    // Freeing a null session is accepted and reports success.
    EXPECT_EQ(p11_session_free(nullptr), 1);
    p11_session* session = p11_session_new(nullptr, nullptr, 7);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->refcount, 1);
    EXPECT_EQ(p11_session_up_ref(session), 1);
    EXPECT_EQ(session->refcount, 2);
    // With two references, free only drops the count to 1, so the object is still alive to be read
    // next.
    EXPECT_EQ(p11_session_free(session), 1);
    EXPECT_EQ(session->refcount, 1);
    // Lock and unlock each report 1 on success.
    EXPECT_EQ(p11_session_lock(session), 1);
    EXPECT_EQ(p11_session_unlock(session), 1);
    EXPECT_EQ(p11_session_free(session), 1);  // destroyed; ASan would catch a leak or reuse
}

TEST(SessionObjectTest, ConcurrentReferencesAndLockedSections) {
    p11_session* session = p11_session_new(nullptr, nullptr, 1);
    ASSERT_NE(session, nullptr);
    int sharedCounter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                ASSERT_EQ(p11_session_up_ref(session), 1);
                ASSERT_EQ(p11_session_lock(session), 1);
                // The plain increment is not atomic; only the session lock keeps eight threads
                // from losing updates, so the total after the joins is exactly 8 × 1000 = 8000.
                ++sharedCounter;  // a multi-call token operation stands here
                ASSERT_EQ(p11_session_unlock(session), 1);
                ASSERT_EQ(p11_session_free(session), 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(sharedCounter, 8000);
    // Each up_ref was matched by a free, so the count returns to the 1 taken at creation.
    EXPECT_EQ(session->refcount, 1);
    p11_session_free(session);
}
