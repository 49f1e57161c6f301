// npQuorvex's calling protocol: synchronous answers, callback mode on the instance's one worker,
// the error forms of each mode, enumerateDevices' argument rule, page objects read from the
// worker, and calls once the instance is gone or shutting down. A test implementation stands in
// for the PKI core where a method must succeed; the real implementation, made without the process
// crypto context, answers the rest with the internal error (code 11).
#include "PageFixture.h"

#include "plugin1/QuorvexApi.h"

#include "ScriptObject.h"
#include "bad_variant_cast.h"
#include "fb1/convert.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace {

using State = FB::ScriptCall::State;
using ulong = unsigned long;

class TestCoreError : public Exception {
public:
    TestCoreError(int code, std::string text) : m_code(code), m_text(std::move(text)) {}
    int errorCode() const noexcept override { return m_code; }
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    int m_code;
    std::string m_text;
};

// Device ids that choose how a test member ends.
constexpr ulong kCoreFailure = 93;
constexpr ulong kOtherFailure = 500;
constexpr ulong kBadValue = 501;
constexpr ulong kSlow = 1000;

// Threads on which test members ran.
class ThreadLog {
public:
    static ThreadLog& get() {
        static ThreadLog log;
        return log;
    }
    void note() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.insert(std::this_thread::get_id());
    }
    std::set<std::thread::id> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_threads, {});
    }

private:
    std::mutex m_mutex;
    std::set<std::thread::id> m_threads;
};

void endAs(ulong deviceId) {
    ThreadLog::get().note();
    if (deviceId == kCoreFailure) {
        throw TestCoreError(93, "Login has already been performed");
    }
    if (deviceId == kOtherFailure) {
        throw std::runtime_error("outside the core");
    }
    if (deviceId == kBadValue) {
        FB::variant(FB::FBNull()).convert_cast<bool>();
    }
    if (deviceId == kSlow) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The members a test needs to succeed; the others stay the stand-in's.
class TestImpl : public plugin1::QuorvexImpl {
public:
    explicit TestImpl(Crypto* crypto) : QuorvexImpl(crypto) {}

    void login(ulong deviceId, const std::string&) { endAs(deviceId); }
    bool removePin(ulong deviceId) { return endAs(deviceId), true; }
    std::string getDeviceLabel(ulong deviceId) {
        return endAs(deviceId), m_labelPrefix + std::to_string(deviceId);
    }
    FB::StringList enumerateKeys(ulong deviceId, const std::string&) {
        return endAs(deviceId), FB::StringList{"01:02", "0a"};
    }
    FB::VariantMap parseCertificateFromString(const std::string&) {
        return endAs(0), FB::VariantMap{{"serialNumber", "01"}};
    }
    FB::variant getDeviceInfo(ulong deviceId, ulong kind) {
        return endAs(deviceId), FB::variant(kind * 2);
    }

    // Reads its options as enumerateDevices does: "mode" 0 or 1 lists, 2 gives events.
    FB::variant enumerateDevices(const boost::optional<FB::variant>& options) {
        endAs(0);
        unsigned long mode = 1;
        if (options) {
            const FB::VariantMap map = FB1::convert_cast<FB::VariantMap>(*options);
            if (map.count("mode") != 0) {
                mode = FB1::convert_cast<unsigned long>(map.at("mode"));
            }
        }
        if (mode <= 1) {
            return FB::VariantList{1, 2};
        }
        if (mode == 2) {
            return FB::VariantMap{{"connected", FB::VariantList{3}},
                                  {"disconnected", FB::VariantList()}};
        }
        throw TestCoreError(2, "Bad parameters");
    }

    // Reads a page array nested in the options, as the certificate-list options are read.
    bool verify(ulong deviceId, const std::string&, const FB::VariantMap& options) {
        endAs(deviceId);
        return !FB1::convert_cast<FB::StringList>(options.at("certificates")).empty();
    }

private:
    // State of the object, so that work on a destroyed one shows.
    const std::string m_labelPrefix = "label-";
};

// A page array that notes whether it was read on the browser thread.
class WatchedArray final : public FB::JSObject {
public:
    WatchedArray(const FB::BrowserHostPtr& host, FB::VariantList elements)
        : m_host(host), m_elements(std::move(elements)) {}
    bool isArray() const override { return true; }
    FB::BrowserHostPtr host() const override { return m_host.lock(); }
    FB::VariantMap readProperties() const override { return {}; }
    FB::VariantList readElements() const override {
        const auto host = m_host.lock();
        m_readElsewhere = m_readElsewhere || !host || !host->isMainThread();
        return m_elements;
    }
    bool readElsewhere() const { return m_readElsewhere; }

private:
    std::weak_ptr<FB::BrowserHost> m_host;
    FB::VariantList m_elements;
    mutable std::atomic<bool> m_readElsewhere{false};
};

// Where the page puts callbacks: none, only one of them, or both (callback mode).
enum class Mode { none, successOnly, errorOnly, both };

template <typename Impl>
std::string callWith(Page<Impl>& page, const std::string& method, FB::VariantList args, Mode mode) {
    if (mode == Mode::successOnly || mode == Mode::both) {
        args.push_back(page.callback("success"));
    } else if (mode == Mode::errorOnly) {
        args.push_back(FB::FBNull());
    }
    if (mode == Mode::errorOnly || mode == Mode::both) {
        args.push_back(page.callback("error"));
    }
    const auto call = page.invoke(method, args);
    page.settle();
    return call->state() == State::thrown ? "thrown:" + call->message() : describe(call->value());
}

// How a call ends: a result (code 0), a core failure (its code), another failure (-1), a page
// value the member cannot convert (-2), or the platform's refusal of the arguments (-3).
struct Row {
    const char* method;
    FB::VariantList args;
    int code;
    const char* text;   // the result as described, or the failure's text
    const char* empty;  // what callback mode returns at once
};

TEST(CallingProtocolTest, EachWayACallEndsInEachMode) {
    const Row rows[] = {
        {"login", {0, "1234"}, 0, "undefined", "undefined"},
        {"removePin", {0}, 0, "true", "false"},
        {"getDeviceLabel", {7}, 0, "\"label-7\"", "\"\""},
        {"enumerateKeys", {0, "marker"}, 0, "[\"01:02\",\"0a\"]", "[]"},
        {"parseCertificateFromString", {"pem"}, 0, "{serialNumber:\"01\"}", "{}"},
        {"getDeviceInfo", {0, 4}, 0, "8", "undefined"},
        {"login", {kCoreFailure, "1234"}, 93, "Login has already been performed", "undefined"},
        {"enumerateKeys", {kCoreFailure, ""}, 93, "Login has already been performed", "[]"},
        {"login", {kOtherFailure, "1234"}, -1, "outside the core", "undefined"},
        {"removePin", {kBadValue}, -2, "Invalid variant conversion from null to bool", "false"},
        {"login",
         {"one", "1234"},
         -3,
         "Invalid argument conversion from string to unsigned long at index 1",
         ""},
        // A member of an object made without the process crypto context.
        {"savePin", {0}, 11, "Internal error", "undefined"},
    };
    Page<TestImpl> page;
    ThreadLog::get().take();
    for (const Row& row : rows) {
        for (const Mode mode : {Mode::none, Mode::successOnly, Mode::errorOnly, Mode::both}) {
            SCOPED_TRACE(std::string(row.method) + describe(FB::variant(row.args)) + " mode " +
                         std::to_string(static_cast<int>(mode)));
            page.calls.clear();
            const std::string returned = callWith(page, row.method, row.args, mode);
            const std::string text = row.text;
            std::string expected;
            std::vector<std::string> calls;
            if (row.code == -3) {
                expected = "thrown:" + text;
            } else if (mode != Mode::both) {
                // Synchronous: a lone success callback is never called; a lone error callback
                // hears only of failures outside the core's family, always with code 1.
                if (row.code == 0) {
                    expected = text;
                } else if (row.code > 0) {
                    expected = "thrown:" + std::to_string(row.code);
                } else if (mode == Mode::errorOnly) {
                    expected = row.empty;
                    calls = {"error:[1,\"" + text + "\"]"};
                } else {
                    expected = "thrown:Exception::defaultErrorCode()";
                }
            } else {
                expected = row.empty;
                if (row.code == 0) {
                    calls = {"success:" + (text == "undefined" ? "[]" : "[" + text + "]")};
                } else {
                    const int sent = row.code > 0 ? row.code : row.code == -1 ? 1 : 2;
                    calls = {"error:[" + std::to_string(sent) + ",\"" + text + "\"]"};
                }
            }
            EXPECT_EQ(returned, expected);
            EXPECT_EQ(page.calls, calls);
        }
    }
    // The synchronous calls ran on the browser thread, the queued ones on one worker.
    EXPECT_EQ(ThreadLog::get().take().size(), 2u);
    EXPECT_EQ(callWith(page, "login", {0}, Mode::none),
              "thrown:Error: Argument 2 is not optional.");
    EXPECT_EQ(
        callWith(page, "login", {0, "1234", "not a function", page.callback("error")}, Mode::none),
        "thrown:Invalid argument conversion from string to object at index 3");
}

TEST(CallingProtocolTest, WithoutACryptoContextEveryMethodAnswersTheInternalError) {
    Page<plugin1::QuorvexImpl> page;
    const FB::VariantMap none;
    const FB::JSObjectPtr array = FB::ScriptObject::makeArray(page.host, {});
    const struct {
        const char* method;
        FB::VariantList args;
        const char* empty;
    } methods[] = {
        {"authenticate", {1, "h", "t"}, "\"\""},
        {"changePin", {1, "a", "b", none}, "undefined"},
        {"cmsDecrypt", {1, "k", "c", none}, "\"\""},
        {"cmsEncrypt", {1, "", "cert", "data", none}, "\"\""},
        {"createBinaryFile", {1, "n", "", true}, "\"\""},
        {"createPkcs10", {1, "k", array, none, true}, "\"\""},
        {"createTsRequest", {"d", 1, 32, none}, "\"\""},
        {"deleteBinaryFile", {1, "n"}, "undefined"},
        {"deleteCertificate", {1, "h"}, "undefined"},
        {"deleteKeyPair", {1, "k"}, "undefined"},
        {"derive", {1, "k", "p", none}, "\"\""},
        {"digest", {1, 2, "d", none}, "\"\""},
        {"enumerateBinaryFiles", {1}, "[]"},
        {"enumerateCertificates", {1, 1}, "[]"},
        {"enumerateStoreCertificates", {none}, "[]"},
        {"enumerateDevices", {none}, "undefined"},
        {"enumerateKeys", {1, "m"}, "[]"},
        {"formatToken", {1, none}, "undefined"},
        {"generateKeyPair", {1, FB::FBNull(), "m", none}, "\"\""},
        {"getCertificate", {1, "h"}, "\"\""},
        {"getStoreCertificate", {"h", none}, "\"\""},
        {"getCertificateInfo", {1, "h", 0}, "undefined"},
        {"getCertLabel", {1, "h"}, "\"\""},
        {"getDeviceInfo", {1, 3}, "undefined"},
        {"getDeviceLabel", {1}, "\"\""},
        {"getDeviceModel", {1}, "\"\""},
        {"getDeviceType", {1}, "undefined"},
        {"getJournal", {1, "k", none}, "undefined"},
        {"getKeyByCertificate", {1, "h"}, "\"\""},
        {"getKeyLabel", {1, "k"}, "\"\""},
        {"getKeyInfo", {1, "k", 1}, "undefined"},
        {"getPublicKeyValue", {1, "k", none}, "\"\""},
        {"getBinaryFileInfo", {1, "n", 0}, "undefined"},
        {"importCertificate", {1, "c", 1}, "\"\""},
        {"login", {1, "1234"}, "undefined"},
        {"logout", {1}, "undefined"},
        {"parseCertificate", {1, "h"}, "{}"},
        {"parseCertificateFromString", {"c"}, "{}"},
        {"rawSign", {1, "k", "d", none}, "\"\""},
        {"readBinaryFile", {1, "n"}, "\"\""},
        {"removePin", {1}, "false"},
        {"savePin", {1}, "undefined"},
        {"setCertLabel", {1, "h", "l"}, "undefined"},
        {"setKeyLabel", {1, "k", "l"}, "undefined"},
        {"sign", {1, "h", "d", 0, none}, "\"\""},
        {"unblockUserPin", {1, "a"}, "undefined"},
        {"verify", {1, "c", none}, "false"},
        {"verifyTsResponse", {1, "r", "q", 1, none}, "false"},
    };
    ASSERT_EQ(std::size(methods), 48u);
    for (const auto& m : methods) {
        SCOPED_TRACE(m.method);
        page.calls.clear();
        EXPECT_EQ(callWith(page, m.method, m.args, Mode::none), "thrown:11");
        EXPECT_EQ(callWith(page, m.method, m.args, Mode::both), m.empty);
        EXPECT_EQ(page.calls, (std::vector<std::string>{"error:[11,\"Internal error\"]"}));
    }
}

TEST(CallingProtocolTest, CallsAfterTheInstanceIsGoneAreRefused) {
    Page<TestImpl> page;
    page.plugin.reset();
    EXPECT_EQ(callWith(page, "login", {0, "1234"}, Mode::both), "undefined");
    EXPECT_EQ(page.calls, (std::vector<std::string>{"error:[1,\"The plugin is invalid\"]"}));
    EXPECT_EQ(callWith(page, "removePin", {0}, Mode::none), "thrown:Exception::defaultErrorCode()");
}

TEST(CallingProtocolTest, QueuedCallsFinishInTheOrderTheyWereMade) {
    Page<TestImpl> page;
    ThreadLog::get().take();
    const std::string queued[] = {
        describe(
            page.invoke("getDeviceLabel", {kSlow, page.callback("first"), page.callback("error")})
                ->value()),
        describe(page.invoke("removePin", {0, page.callback("second"), page.callback("error")})
                     ->value()),
        describe(page.invoke("login", {0, "1234", page.callback("third"), page.callback("error")})
                     ->value()),
    };
    EXPECT_EQ(queued[0], "\"\"");
    EXPECT_EQ(queued[1], "false");
    EXPECT_EQ(queued[2], "undefined");
    page.pumpUntil(3);
    EXPECT_EQ(page.calls,
              (std::vector<std::string>{"first:[\"label-1000\"]", "second:[true]", "third:[]"}));
    const auto threads = ThreadLog::get().take();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(CallingProtocolTest, EnumerateDevicesTakesALoneFunctionPairAsItsCallbacks) {
    Page<TestImpl> page;
    const auto withMode = [&](int mode) {
        return FB::ScriptObject::makeObject(page.host, {{"mode", mode}});
    };
    const struct {
        FB::VariantList args;
        const char* returned;
        std::vector<std::string> calls;
    } cases[] = {
        {{}, "[1,2]", {}},
        {{withMode(2)}, "{connected:[3],disconnected:[]}", {}},
        // (success, error): the first function is also the options, so its "mode" counts.
        {{page.callback("s", {{"mode", 2}}), page.callback("e")},
         "undefined",
         {"s:[{connected:[3],disconnected:[]}]"}},
        {{page.callback("s"), page.callback("e")}, "undefined", {"s:[[1,2]]"}},
        // (options, function): the options object becomes the success callback, the function
        // the error callback.
        {{withMode(3), page.callback("e")}, "undefined", {"e:[2,\"Bad parameters\"]"}},
        {{withMode(2), page.callback("s"), page.callback("e")},
         "undefined",
         {"s:[{connected:[3],disconnected:[]}]"}},
        // A first argument that is no page object cannot be the success callback.
        {{5, page.callback("e")}, "thrown:Exception::defaultErrorCode()", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(FB::variant(c.args)));
        page.calls.clear();
        const auto call = page.invoke("enumerateDevices", c.args);
        page.settle();
        EXPECT_EQ(
            call->state() == State::thrown ? "thrown:" + call->message() : describe(call->value()),
            c.returned);
        EXPECT_EQ(page.calls, c.calls);
    }
}

TEST(CallingProtocolTest, PageObjectsReadByQueuedWorkAreReadOnTheBrowserThread) {
    Page<TestImpl> page;
    const auto certificates = std::make_shared<WatchedArray>(page.host, FB::VariantList{"pem"});
    const FB::VariantMap options{{"certificates", certificates}};
    page.invoke("verify", {0, "cms", options, page.callback("s"), page.callback("e")});
    page.pumpUntil(1);
    EXPECT_EQ(page.calls, (std::vector<std::string>{"s:[true]"}));
    EXPECT_FALSE(certificates->readElsewhere());

    // A value of the wrong kind read by queued work is the page's BAD_PARAMS.
    page.calls.clear();
    page.invoke("verify", {0, "cms", FB::VariantMap{{"certificates", 4}}, page.callback("s"),
                           page.callback("e")});
    page.pumpUntil(1);
    EXPECT_EQ(
        page.calls,
        (std::vector<std::string>{"e:[2,\"Invalid variant conversion from int to StringList\"]"}));
}

TEST(CallingProtocolTest, ShutdownServesTheBrowserThreadUntilQueuedWorkIsDone) {
    Page<TestImpl> page;
    const auto certificates = std::make_shared<WatchedArray>(page.host, FB::VariantList{"pem"});
    // The first task holds the worker while the second waits to read a page array, which only
    // the browser thread can do: shutdown must keep serving it.
    page.invoke("getDeviceLabel", {kSlow, page.callback("s1"), page.callback("e")});
    page.invoke("verify", {0, "cms", FB::VariantMap{{"certificates", certificates}},
                           page.callback("s2"), page.callback("e")});
    page.plugin->shutdown();
    EXPECT_EQ(page.plugin->workerPool().pending(), 0u);
    page.host->processEvents();
    EXPECT_EQ(page.calls, (std::vector<std::string>{"s1:[\"label-1000\"]", "s2:[true]"}));

    // Work offered after shutdown is refused: no wait would cover it any more.
    page.calls.clear();
    EXPECT_EQ(callWith(page, "removePin", {0}, Mode::both), "false");
    EXPECT_EQ(page.calls, (std::vector<std::string>{"error:[1,\"The plugin is invalid\"]"}));
}

// An instance whose root scriptable object runs over the test implementation.
class TestQuorvex : public plugin1::Quorvex {
public:
    FB::JSAPIPtr createJSAPI() override {
        const auto self = std::static_pointer_cast<plugin1::Quorvex>(shared_from_this());
        return std::make_shared<plugin1::QuorvexApiTemplate<TestImpl>>(self, getHost(), nullptr);
    }
};

TEST(CallingProtocolTest, AnInstanceDestroyedWithoutShutdownFinishesQueuedWorkFirst) {
    Page<TestImpl> page;
    auto plugin = std::make_shared<TestQuorvex>();
    plugin->SetHost(page.host);
    // Only the instance holds its scriptable object, whose implementation the queued task uses.
    FB::ScriptCall::invoke(plugin->getRootJSAPI(), "getDeviceLabel",
                           {kSlow, page.callback("s"), page.callback("e")});
    plugin.reset();
    page.host->processEvents();
    EXPECT_EQ(page.calls, (std::vector<std::string>{"s:[\"label-1000\"]"}));
}

TEST(CallingProtocolTest, ATaskWithoutASuccessCallbackAnswersInvalidArguments) {
    Page<TestImpl> page;
    TestImpl impl(nullptr);
    plugin1::QuorvexFunctions::run<TestImpl, &TestImpl::removePin, ulong>(
        &impl, 0, FB::JSObjectPtr(), page.callback("e"));
    page.host->processEvents();
    EXPECT_EQ(page.calls, (std::vector<std::string>{"e:[1,\"Invalid Arguments\"]"}));
}

}  // namespace
