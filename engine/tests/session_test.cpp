// Session objects over real PKCS#11 modules: SoftHSM2 and the software token. C_CloseSession
// is counted through a copy of the module's function list.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "p11/session.h"
#include "support/test-folder.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

// The module's real function list, filled in by SetUp. It is global because countingClose is a
// plain C function pointer with no context argument, so it can reach the real C_CloseSession only
// through a global. TearDown also finalizes through it.
CK_FUNCTION_LIST_PTR g_real = nullptr;
// Counts calls to countingClose. It is reset in each SetUp because the global outlives each
// parameterised test.
int g_closes = 0;
CK_SESSION_HANDLE g_closedHandle = 0;

// Installed in m_list in place of C_CloseSession, so any close the engine makes is counted and its
// handle recorded. It still forwards to the real module, which lets a test then see
// CKR_SESSION_HANDLE_INVALID for that handle.
CK_RV countingClose(CK_SESSION_HANDLE h) {
    ++g_closes;
    g_closedHandle = h;
    return g_real->C_CloseSession(h);
}

// State for the caller-supplied lock callbacks. Both callbacks return result, so setting it to 0
// makes lock and unlock report failure.
struct CallerLock {
    int locks = 0;
    int unlocks = 0;
    int result = 1;
};

int callerLock(void* arg) {
    auto* l = static_cast<CallerLock*>(arg);
    ++l->locks;
    return l->result;
}

int callerUnlock(void* arg) {
    auto* l = static_cast<CallerLock*>(arg);
    ++l->unlocks;
    return l->result;
}

// Returns an empty string on exit status 0 and otherwise the failing command, so
// ASSERT_EQ(run(...), "") prints the command that failed.
std::string run(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc == 0 ? std::string() : "failed: " + command;
}

// A fresh token folder per test, the module loaded and one session open.
class SessionObjects : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        m_dir = testing_support::makeTestFolder("engsess");
        std::string module;
        // For SoftHSM, a config whose token directory lies inside the test folder is written and
        // exported before softhsm2-util runs, so the utility and the module both use that per-test
        // store.
        if (std::string(GetParam()) == "softhsm") {
            const std::string conf = m_dir + "/softhsm2.conf";
            ASSERT_EQ(run("mkdir -p " + m_dir + "/tokens && printf 'directories.tokendir = " +
                          m_dir + "/tokens\\nobjectstore.backend = file\\n' > " + conf),
                      "");
            setenv("SOFTHSM2_CONF", conf.c_str(), 1);
            ASSERT_EQ(
                run("softhsm2-util --init-token --free --label t --so-pin 87654321 --pin 123456"),
                "");
            module = "/usr/lib/softhsm/libsofthsm2.so";
        } else {
            setenv("TV_SOFTTOKEN_DIR", m_dir.c_str(), 1);
            ASSERT_EQ(run(std::string(TV_SOFTTOKEN_UTIL) +
                          " create --slot 1 --label t --so-pin 87654321 --pin 12345678"),
                      "");
            module = TV_SOFTTOKEN_MODULE;
        }
        // RTLD_LOCAL keeps the module's symbols out of the global namespace, so only the function
        // list reached through dlsym is used.
        m_lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_lib, nullptr) << dlerror();
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_lib, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&g_real), CKR_OK);
        ASSERT_EQ(g_real->C_Initialize(nullptr), CKR_OK);
        CK_ULONG count = 0;
        // Two-call pattern: the first call with a null buffer only sets count, and the second
        // fills the vector sized from it.
        ASSERT_EQ(g_real->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
        std::vector<CK_SLOT_ID> slots(count);
        ASSERT_EQ(g_real->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
        CK_SLOT_ID slot = 0;
        bool found = false;
        // The loop stops at the first initialised token. slot is assigned after found is computed,
        // so when the loop ends on a match it holds that token's slot.
        for (CK_ULONG i = 0; i < count && !found; ++i) {
            CK_TOKEN_INFO info{};
            found = g_real->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                    (info.flags & CKF_TOKEN_INITIALIZED) != 0;
            slot = slots[i];
        }
        ASSERT_TRUE(found);
        // No CKF_RW_SESSION flag and no login, which is why the first test expects
        // CKS_RO_PUBLIC_SESSION.
        ASSERT_EQ(g_real->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &m_session),
                  CKR_OK);
        // The copy keeps every real entry except C_CloseSession, so only closes made through
        // m_list are counted.
        m_list = *g_real;
        m_list.C_CloseSession = countingClose;
        g_closes = 0;
        ASSERT_EQ(tv_eng_load_engine(), 1);
    }
    // The engine is unloaded before C_Finalize and dlclose, so it makes no call into a module that
    // is already gone.
    void TearDown() override {
        EXPECT_EQ(tv_eng_unload_engine(), 1);
        if (g_real != nullptr) {
            g_real->C_Finalize(nullptr);
        }
        if (m_lib != nullptr) {
            dlclose(m_lib);
        }
        run("rm -rf " + m_dir);
    }
    std::string m_dir;
    void* m_lib = nullptr;
    CK_FUNCTION_LIST m_list{};
    CK_SESSION_HANDLE m_session = 0;
};

using tvtest::lastErrorIs;

TEST_P(SessionObjects, CloseOnFreeClosesOnceAtTheLastReference) {
    // With 5 as the third argument, the session is closed when the last reference is freed, as
    // checked below. The next test passes 0 and the session stays open.
    tv_eng_p11_session* s = tv_eng_p11_session_wrap(&m_list, m_session, 5, nullptr);
    ASSERT_NE(s, nullptr);
    tveng::SessObj obj = tveng::sessionFromHandle(s);
    CK_SESSION_INFO info{};
    ASSERT_EQ(tv_eng_p11_session_lock(s), 1);
    EXPECT_EQ(obj.ops->get_session_info(&obj, &info), 1);
    ASSERT_EQ(tv_eng_p11_session_unlock(s), 1);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION));

    // Two references now exist, so the first free only drops one and g_closes stays 0.
    EXPECT_EQ(tv_eng_p11_session_up_ref(s), 1);
    tv_eng_p11_session_free(s);
    EXPECT_EQ(g_closes, 0);
    tv_eng_p11_session_free(s);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(g_closedHandle, m_session);
    // The module itself confirms that the handle was closed.
    EXPECT_EQ(g_real->C_GetSessionInfo(m_session, &info), CKR_SESSION_HANDLE_INVALID);
    tv_eng_p11_session_free(nullptr);  // nothing happens
}

TEST_P(SessionObjects, CallerOwnedSessionAndLock) {
    CallerLock state;
    const tv_eng_p11_lock lock{&state, callerLock, callerUnlock};
    // With 0 the session stays the caller's: freeing both references closes nothing. Neither
    // up_ref nor free calls the lock callbacks.
    tv_eng_p11_session* s = tv_eng_p11_session_wrap(&m_list, m_session, 0, &lock);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tv_eng_p11_session_up_ref(s), 1);
    tv_eng_p11_session_free(s);
    tv_eng_p11_session_free(s);
    EXPECT_EQ(g_closes, 0);
    EXPECT_EQ(state.locks + state.unlocks, 0);
    CK_SESSION_INFO info{};
    EXPECT_EQ(g_real->C_GetSessionInfo(m_session, &info), CKR_OK);  // still the caller's

    // A caller lock that fails is reported, both ways.
    state.result = 0;
    // The same still-open handle is wrapped again, now with failing callbacks. Each failure
    // returns 0 and queues a distinct reason.
    s = tv_eng_p11_session_wrap(&m_list, m_session, 0, &lock);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_p11_session_lock(s), 0);
    EXPECT_TRUE(lastErrorIs(tveng::mutex_lock_failed));
    EXPECT_EQ(tv_eng_p11_session_unlock(s), 0);
    EXPECT_TRUE(lastErrorIs(tveng::mutex_unlock_failed));
    tv_eng_p11_session_free(s);
}

TEST_P(SessionObjects, WrapperFailuresCarryTheMappedReason) {
    // A handle 1000 past the open one. Wrapping succeeds, and the bad handle shows only on the
    // first call, whose CKR_SESSION_HANDLE_INVALID is mapped to pkcs11_session_handle_invalid.
    tv_eng_p11_session* s = tv_eng_p11_session_wrap(&m_list, m_session + 1000, 0, nullptr);
    ASSERT_NE(s, nullptr);
    tveng::SessObj obj = tveng::sessionFromHandle(s);
    CK_SESSION_INFO info{};
    ERR_clear_error();
    EXPECT_EQ(obj.ops->get_session_info(&obj, &info), 0);
    EXPECT_TRUE(lastErrorIs(tveng::pkcs11_session_handle_invalid));
    CK_BYTE random[8];
    // A wrapper over the real handle made with 0; it succeeds where the bad one failed.
    tveng::SessObj good = tveng::sessionNew(&m_list, m_session, 0, nullptr);
    EXPECT_EQ(good.ops->generate_random(&good, random, sizeof random), 1);
    good.ops->free(&good);
    tv_eng_p11_session_free(s);
}

// Every test runs once against each module.
INSTANTIATE_TEST_SUITE_P(Modules, SessionObjects, ::testing::Values("softhsm", "softtoken"));

}  // namespace
