// The guard at the engine's C boundaries: an exception inside a callback becomes the callback's
// failure value and one GOST-library error on the queue; nothing is swallowed silently.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <new>
#include <stdexcept>

#include "gost_err.h"

namespace {

int g_calls = 0;

int throwsBadAlloc(int) {
    throw std::bad_alloc();
}
int throwsOther(int) {
    throw std::runtime_error("broken");
}
int succeeds(int value) {
    return value + 1;
}
void voidThrows(int) {
    ++g_calls;
    throw std::logic_error("broken");
}

// The reason of the last queued error when it belongs to the GOST library, else -1.
int lastGostReason() {
    const unsigned long error = ERR_peek_last_error();
    if (error == 0 || ERR_GET_LIB(error) != ERR_GOST_lib()) {
        return -1;
    }
    return ERR_GET_REASON(error);
}

int reasonOf(int code) {
    return code & ERR_REASON_MASK;
}

}  // namespace

TEST(GostGuard, ExceptionsBecomeTheFailureValueAndAnError) {
    struct Case {
        int (*callback)(int);
        int expectedReason;
    };
    const Case cases[] = {{gost_guarded<throwsBadAlloc>, reasonOf(ERR_R_MALLOC_FAILURE)},
                          {gost_guarded<throwsOther>, reasonOf(ERR_R_INTERNAL_ERROR)}};
    for (const Case& c : cases) {
        ERR_clear_error();
        EXPECT_EQ(c.callback(1), 0);
        EXPECT_EQ(lastGostReason(), c.expectedReason);
    }
    ERR_clear_error();
    EXPECT_EQ((gost_guarded<throwsOther, -2>(1)), -2);
    EXPECT_EQ(lastGostReason(), reasonOf(ERR_R_INTERNAL_ERROR));
}

TEST(GostGuard, PassesResultsThroughAndGuardsVoidCallbacks) {
    ERR_clear_error();
    EXPECT_EQ(gost_guarded<succeeds>(41), 42);
    EXPECT_EQ(ERR_peek_last_error(), 0u);
    gost_guarded<voidThrows>(0);
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(lastGostReason(), reasonOf(ERR_R_INTERNAL_ERROR));
    ERR_clear_error();
    EXPECT_EQ(gost_guard(-1, [] { return throwsBadAlloc(0); }), -1);
    EXPECT_EQ(lastGostReason(), reasonOf(ERR_R_MALLOC_FAILURE));
}
