// The promise call path: what the page's promise carries for each way a call can end, which
// thread runs the work, staged first stages, and calls after the plug-in instance is gone.
#include "BrowserHost.h"
#include "MethodWrapper.h"
#include "Quorvex.h"
#include "QuorvexApi.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

// A core exception whose error code, 17, is what reaches the page. The "pin" mode throws it, and
// both WorkOutcomesBecomeThePagesResult and AStageSettledLaterRunsTheWorkThen expect the message
// "17".
class PinIncorrectException : public Exception {
public:
    int errorCode() const noexcept override { return 17; }
    const char* what() const noexcept override { return "Incorrect PIN"; }
};

// QuorvexApi with extra methods whose work functions the test chooses.
class ProbeApi : public QuorvexApi {
public:
    // Registers the five probe members next to QuorvexApi's own, so ScriptCall::invoke can reach
    // them by name. m_host is kept for the thread checks and for scheduling probeLater's stage.
    ProbeApi(const std::shared_ptr<Quorvex>& plugin, const FB::BrowserHostPtr& host)
        : QuorvexApi(plugin, host, nullptr), m_host(host) {
        registerMethod("probeText", FB::make_method(this, &ProbeApi::probeText));
        registerMethod("probeBool", FB::make_method(this, &ProbeApi::probeBool));
        registerMethod("probeVoid", FB::make_method(this, &ProbeApi::probeVoid));
        registerMethod("probeLater", FB::make_method(this, &ProbeApi::probeLater));
        registerMethod("probeStage", FB::make_method(this, &ProbeApi::probeStage));
    }

    // Work chosen by name: "ok", "pin", "runtime", "cast", "empty".
    FB::Promise<std::string> probeText(const std::string& mode) {
        // callImpl gets a first stage that is already resolved with the work. The outcome then
        // depends only on what textWork's function does when it runs.
        return callImpl<std::string>(
            [this, mode]() { return resolvedStage<std::string>(textWork(mode)); });
    }

    FB::Promise<bool> probeBool(bool value) {
        return callImpl<bool>([this, value]() {
            // The comma expression records the thread first and then yields the argument. This
            // lets a false result be told apart from no result at all.
            return resolvedStage<bool>([this, value]() { return noteThread(), value; });
        });
    }

    FB::Promise<void> probeVoid() {
        // This member returns no value, so the page's result is expected to be empty rather than
        // false or an empty text.
        return callImpl<void>([this]() { return resolvedStage<void>([this]() { noteThread(); }); });
    }

    // The first stage settles on the browser thread's next turn, as a staged entry's does.
    FB::Promise<std::string> probeLater(const std::string& mode) {
        return callImpl<std::string>([this, mode]() {
            // The stage is resolved from a task on the browser thread's queue, so the call stays
            // pending until processEvents runs that task. Both stage and work are captured by
            // value, so they outlive this frame.
            FB::Deferred<std::function<std::string()>> stage;
            const auto work = textWork(mode);
            m_host->ScheduleOnMainThread([stage, work]() { stage.resolve(work); });
            return stage.promise();
        });
    }

    // A first stage that is rejected, released while pending, or has no state.
    FB::Promise<std::string> probeStage(const std::string& how) {
        return callImpl<std::string>([how]() {
            if (how == "invalid") {
                // A default-made promise has no state behind it. FirstStageFailures expects this
                // call to be thrown with "Promise invalid", not rejected.
                return FB::Promise<std::function<std::string()>>();
            }
            FB::Deferred<std::function<std::string()>> stage;
            // Only "rejected" settles the stage. Any other text leaves it pending, and the
            // Deferred goes out of scope when this function returns.
            if (how == "rejected") {
                stage.reject(std::runtime_error("read failed"));
            }
            return stage.promise();
        });
    }

    std::thread::id workThread() const { return m_workThread.load(); }
    bool workSawMainThread() const { return m_workSawMainThread.load(); }
    bool workOverlapped() const { return m_overlapped.load(); }

private:
    template <typename R>
    static FB::Promise<std::function<R()>> resolvedStage(std::function<R()> work) {
        FB::Deferred<std::function<R()>> stage;
        stage.resolve(std::move(work));
        return stage.promise();
    }

    std::function<std::string()> textWork(const std::string& mode) {
        // No work function is returned, so noteThread is never called. The call is still expected
        // to be rejected with the generic text.
        if (mode == "empty") {
            return {};
        }
        return [this, mode]() -> std::string {
            noteThread();
            if (mode == "pin") {
                throw PinIncorrectException();
            }
            if (mode == "runtime") {
                throw std::runtime_error("failure outside the core");
            }
            if (mode == "cast") {
                // Converting a null variant to bool is expected to throw. The case table shows
                // that error reaching the page as the generic text, like any exception from
                // outside the core.
                FB::variant(FB::FBNull()).convert_cast<bool>();
            }
            return "done:" + mode;
        };
    }

    void noteThread() {
        // Counts the work functions running at once. A second one that enters before the first
        // leaves sets m_overlapped.
        if (++m_running > 1) {
            m_overlapped = true;
        }
        // Yielding keeps the count raised for a while, so an overlapping call has time to enter
        // and be caught.
        for (int i = 0; i < 100; ++i) {
            std::this_thread::yield();
        }
        --m_running;
        // Recorded after the count drops, so the last work function to finish decides what
        // workThread and workSawMainThread report.
        m_workThread = std::this_thread::get_id();
        m_workSawMainThread = m_host->isMainThread();
    }

    FB::BrowserHostPtr m_host;
    std::atomic<std::thread::id> m_workThread{};
    // Starts true, so an expectation of false fails when no work ever ran.
    std::atomic<bool> m_workSawMainThread{true};
    std::atomic<int> m_running{0};
    std::atomic<bool> m_overlapped{false};
};

class CallPathTest : public ::testing::Test {
protected:
    // Members are built in declaration order: host, then plugin, then api. The plug-in therefore
    // gets its host only after api was made over both.
    CallPathTest() { plugin->SetHost(host); }

    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<Quorvex> plugin = std::make_shared<Quorvex>();
    std::shared_ptr<ProbeApi> api = std::make_shared<ProbeApi>(plugin, host);
};

TEST_F(CallPathTest, WorkOutcomesBecomeThePagesResult) {
    struct Case {
        const char* mode;
        State state;
        const char* text;
    } cases[] = {
        {"ok", State::resolved, "done:ok"},
        {"pin", State::rejected, "17"},
        {"runtime", State::rejected, "Exception::defaultErrorCode()"},
        {"cast", State::rejected, "Exception::defaultErrorCode()"},
        {"empty", State::rejected, "Exception::defaultErrorCode()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto call = ScriptCall::invoke(api, "probeText", {c.mode});
        // Settled before the call returned, by work that ran on another thread.
        ASSERT_EQ(call->state(), c.state);
        EXPECT_EQ(c.state == State::resolved ? call->value().cast<std::string>() : call->message(),
                  c.text);
        // The empty mode runs no work, so the recorded thread is left over from the previous case
        // and is not checked.
        if (std::string(c.mode) != "empty") {
            EXPECT_NE(api->workThread(), std::this_thread::get_id());
            EXPECT_FALSE(api->workSawMainThread());
        }
    }
}

TEST_F(CallPathTest, FalseAndNothingAreResults) {
    const auto no = ScriptCall::invoke(api, "probeBool", {false});
    ASSERT_EQ(no->state(), State::resolved);
    EXPECT_FALSE(no->value().cast<bool>());
    // A text argument where a bool is declared; the test expects it to arrive converted to true.
    const auto yes = ScriptCall::invoke(api, "probeBool", {"yes"});
    EXPECT_TRUE(yes->value().cast<bool>());
    const auto nothing = ScriptCall::invoke(api, "probeVoid", {});
    ASSERT_EQ(nothing->state(), State::resolved);
    EXPECT_TRUE(nothing->value().empty());
}

TEST_F(CallPathTest, FirstStageFailures) {
    const auto rejected = ScriptCall::invoke(api, "probeStage", {"rejected"});
    EXPECT_EQ(rejected->state(), State::rejected);
    EXPECT_EQ(rejected->message(), "Exception::defaultErrorCode()");

    // Released while pending: the framework rejects the stage, the page sees the generic text.
    const auto abandoned = ScriptCall::invoke(api, "probeStage", {"pending"});
    EXPECT_EQ(abandoned->state(), State::rejected);
    EXPECT_EQ(abandoned->message(), "Exception::defaultErrorCode()");

    const auto invalid = ScriptCall::invoke(api, "probeStage", {"invalid"});
    // Thrown rather than rejected: a first stage with no state is reported on the calling thread.
    EXPECT_EQ(invalid->state(), State::thrown);
    EXPECT_EQ(invalid->message(), "Promise invalid");
}

TEST_F(CallPathTest, AStageSettledLaterRunsTheWorkThen) {
    const auto call = ScriptCall::invoke(api, "probeLater", {"pin"});
    EXPECT_EQ(call->state(), State::pending);
    // One scheduled task ran and resolved the stage. The work it started ended before
    // processEvents returned, which leaves the call rejected with 17.
    EXPECT_EQ(host->processEvents(), 1u);
    EXPECT_EQ(call->state(), State::rejected);
    EXPECT_EQ(call->message(), "17");
    EXPECT_FALSE(api->workSawMainThread());  // the browser thread waited while the work ran
}

TEST_F(CallPathTest, CallsFromOneThreadNeverOverlap) {
    const auto first = ScriptCall::invoke(api, "probeLater", {"one"});
    const auto second = ScriptCall::invoke(api, "probeLater", {"two"});
    EXPECT_EQ(host->processEvents(), 2u);  // both first stages settle in one turn
    EXPECT_EQ(first->value().cast<std::string>(), "done:one");
    EXPECT_EQ(second->value().cast<std::string>(), "done:two");
    // The two work functions ran one after the other, so the running count never went above one.
    EXPECT_FALSE(api->workOverlapped());
}

TEST_F(CallPathTest, CallsAfterThePluginIsGoneAreRejected) {
    // lockPlugin returns the plug-in while the fixture's pointer holds it. After reset, the test
    // expects lockPlugin to throw script_error.
    EXPECT_EQ(api->lockPlugin(), plugin);
    plugin.reset();
    EXPECT_THROW(api->lockPlugin(), FB::script_error);
    for (const char* mode : {"ok", "pin"}) {
        // Both modes get the generic text, including "pin", whose work would throw the PIN error.
        // The work is therefore never reached.
        const auto call = ScriptCall::invoke(api, "probeText", {mode});
        EXPECT_EQ(call->state(), State::rejected);
        EXPECT_EQ(call->message(), "Exception::defaultErrorCode()");
    }
    // Argument errors still come first.
    EXPECT_EQ(ScriptCall::invoke(api, "logout", {})->message(),
              "Error: Argument 1 is not optional.");
}

// The staged entries of the operations wait for the page objects among their arguments.
TEST_F(CallPathTest, StagedOperationsWaitForPageObjects) {
    const auto root = plugin->getRootJSAPI();
    const auto options = FB::ScriptObject::makeObject(host, {{"mode", 2}});
    // A page object passed as options is read by the staged entry on the browser thread, so the
    // call stays pending until processEvents.
    const auto call = ScriptCall::invoke(root, "enumerateDevices", {options});
    EXPECT_EQ(call->state(), State::pending);
    host->processEvents();
    EXPECT_EQ(call->state(), State::rejected);
    // No process context in this test: the module-load error.
    EXPECT_EQ(call->message(), "14");

    // An array argument: read first.
    const auto recipients = FB::ScriptObject::makeArray(host, {"cert"});
    const auto nested =
        ScriptCall::invoke(root, "cmsEncrypt", {1, "c", recipients, "d", FB::VariantMap{}});
    EXPECT_EQ(nested->state(), State::pending);
    // One task ran, the read of the recipients array, and it was enough to settle the call.
    EXPECT_EQ(host->processEvents(), 1u);
    EXPECT_EQ(nested->message(), "14");

    // A page object that can no longer be read: the stage is given up.
    const auto gone = FB::ScriptObject::makeObject(host, {{"mode", 1}});
    const auto failed = ScriptCall::invoke(root, "enumerateDevices", {gone});
    // Invalidated after the call is made but before the pumped read, so the read fails.
    gone->invalidate();
    host->processEvents();
    EXPECT_EQ(failed->state(), State::rejected);
    EXPECT_EQ(failed->message(), "Exception::defaultErrorCode()");
}

}  // namespace
