// The session over a plug-in entry of the test's own, which can leave calls pending and settle
// them later in any order: the answers carry the ids, big answers are refused, and nothing is
// called once the instance is released. The sessions of one connection: requests reach the
// instance they name, answers carry its number.
#include "page-sessions.h"
#include "plugin-session.h"

#include "frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// What the test's plug-in does. Its instances are the numbers 1, 2, ... in creation order.
struct FakePlugin {
    // Those of the instance made last.
    tvplugin_callbacks callbacks{};
    // Keeps every instance's callbacks by its number, so a test can settle or call through a
    // particular instance rather than only the last one made.
    std::map<uintptr_t, tvplugin_callbacks> callbacksOf;
    // Counts the instances ever made and serves as each one's handle; it is never decremented, so
    // numbers are not reused.
    uintptr_t made = 0;
    // Live instances: incremented by fakeCreate and decremented by fakeRelease, so a 0 shows that
    // every created instance was released.
    int instances = 0;
    // One "id method args" entry per invoke, in call order.
    std::vector<std::string> calls;
    std::vector<uintptr_t> calledInstances;
    // An empty text makes fakeInvoke return a null result, as the pending entries do.
    std::map<std::string, std::pair<int, std::string>> answers;  // method: status, text
};
// The C entry points get no test context, so they reach the fixture's FakePlugin through this
// pointer, which the fixture sets and clears.
FakePlugin* g_plugin = nullptr;

// Allocated with malloc, including the terminator, so that fakeFree's std::free matches it.
char* copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// Only "application/x-test" succeeds. Any other MIME type sets an error text and returns null,
// which the session reports as "could not be started". The handle is the instance number cast to a
// pointer and is never dereferenced.
tvplugin_instance* fakeCreate(const char* mime, const tvplugin_callbacks* callbacks, char** error) {
    if (std::string(mime) != "application/x-test") {
        *error = copy("\"refused\"");
        return nullptr;
    }
    g_plugin->callbacks = *callbacks;
    // Pre-incremented, so the first instance is 1.
    g_plugin->callbacksOf[++g_plugin->made] = *callbacks;
    ++g_plugin->instances;
    return reinterpret_cast<tvplugin_instance*>(g_plugin->made);
}
// An unknown method throws "No such method"; a known one returns its configured status and text.
int fakeInvoke(tvplugin_instance* instance, uint64_t id, const char* method, const char* args,
               char** result) {
    g_plugin->calls.push_back(std::to_string(id) + " " + method + " " + args);
    g_plugin->calledInstances.push_back(reinterpret_cast<uintptr_t>(instance));
    const auto found = g_plugin->answers.find(method);
    if (found == g_plugin->answers.end()) {
        *result = copy("\"No such method\"");
        return TVPLUGIN_THROWN;
    }
    *result = found->second.second.empty() ? nullptr : copy(found->second.second);
    return found->second.first;
}
int fakeGet(tvplugin_instance*, const char* name, char** result) {
    *result = copy(std::string(name) == "version" ? "[\"1.0\"]" : "[]");
    return TVPLUGIN_OK;
}
int fakeSet(tvplugin_instance*, const char* name, const char* value, char** result) {
    *result = copy("\"Cannot set read-only property " + std::string(name) + "\"");
    return TVPLUGIN_THROWN;
}
int fakePump(tvplugin_instance*, int) {
    return 0;
}
void fakeRelease(tvplugin_instance*) {
    // Only counts releases; it does not check which instance is released.
    --g_plugin->instances;
}
void fakeFree(char* text) {
    std::free(text);
}

// Aggregate initialization fills PluginEntry's members in declaration order, so these functions
// must follow that order.
const PluginEntry kFakeEntry{fakeCreate, fakeInvoke,  fakeGet, fakeSet,
                             fakePump,   fakeRelease, fakeFree};

class SessionTest : public ::testing::Test {
protected:
    // Each test gets a fresh FakePlugin with zeroed counters.
    SessionTest() { g_plugin = &plugin; }
    ~SessionTest() override { g_plugin = nullptr; }

    // load stands in for the plug-in lookup. "application/x-none" gives nullopt, which the session
    // reports as no plug-in serving the type. "application/x-broken" throws. Every other type gets
    // the fake entry, and fakeCreate then decides whether an instance is made.
    static std::optional<PluginEntry> load(const std::string& mime) {
        if (mime == "application/x-none") {
            return std::nullopt;
        }
        if (mime == "application/x-broken") {
            throw std::runtime_error("cannot load /some/where.so");
        }
        return kFakeEntry;
    }
    std::unique_ptr<PluginSession> makeSession(uint64_t instance = 0) {
        // Every message the session sends goes into `sent`, and each wake callback increments
        // `wakes`.
        return std::make_unique<PluginSession>(
            &SessionTest::load, [this](const nlohmann::json& message) { sent.push_back(message); },
            [this]() { ++wakes; }, instance);
    }
    std::unique_ptr<PageSessions> makePageSessions() {
        // Takes no instance number, since each request names its own.
        return std::make_unique<PageSessions>(
            &SessionTest::load, [this](const nlohmann::json& message) { sent.push_back(message); },
            [this]() { ++wakes; });
    }
    // Builds a Request directly, without JSON parsing.
    static Request make(RequestKind kind, uint64_t id, std::string name, std::string json = "",
                        uint64_t instance = 0) {
        Request request;
        request.kind = kind;
        request.instance = instance;
        request.id = id;
        request.name = std::move(name);
        request.json = std::move(json);
        return request;
    }
    void settle(uint64_t id, int rejected, const char* json) {
        // Goes through the callbacks of the instance made last.
        plugin.callbacks.settle(plugin.callbacks.context, id, rejected, json);
    }

    FakePlugin plugin;
    std::vector<nlohmann::json> sent;
    int wakes = 0;
};

using nlohmann::json;

TEST_F(SessionTest, CreateOnceThenAnswersByIdInTheOrderTheyAreKnown) {
    auto session = makeSession();
    // A call before any create is refused and never reaches invoke.
    session->handle(make(RequestKind::call, 1, "login", "[]"));
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    // A second create on the same connection fails.
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    plugin.answers["slow"] = {TVPLUGIN_PENDING, ""};
    plugin.answers["fast"] = {TVPLUGIN_OK, "[]"};
    plugin.answers["value"] = {TVPLUGIN_OK, "[{\"a\":[1]}]"};
    plugin.answers["no"] = {TVPLUGIN_REJECTED, "\"17\""};
    // An error status with no text becomes the refused answer "The plug-in refused the call".
    plugin.answers["refused"] = {TVPLUGIN_ERROR, ""};
    session->handle(make(RequestKind::call, 10, "slow", "[1]"));
    session->handle(make(RequestKind::call, 11, "slow", "[2]"));
    // A call that resolves at once is answered before the still-pending ids 10 and 11. Its []
    // result adds no "value" key.
    session->handle(make(RequestKind::call, 12, "fast", "[]"));
    // The pending calls are answered in the order they are settled (11 before 10), not in the
    // order they were made. A settled string is unwrapped into "message".
    settle(11, 1, "\"17\"");
    settle(10, 0, "[\"done\"]");
    session->handle(make(RequestKind::call, 13, "value", "[]"));
    session->handle(make(RequestKind::call, 14, "no", "[]"));
    session->handle(make(RequestKind::call, 15, "missing", "[]"));
    session->handle(make(RequestKind::call, 16, "refused", "[]"));
    session->handle(make(RequestKind::get, 17, "version"));
    session->handle(make(RequestKind::set, 18, "KEY_SPEC_SIGN", "5"));
    // The page-function call is sent with its argument text parsed into "args".
    plugin.callbacks.call_function(plugin.callbacks.context, 4, "[11,\"Internal error\"]");
    plugin.callbacks.console(plugin.callbacks.context, "warn", "Tavinel Plugin: a warning");
    // The wake callback sends nothing; it only shows up in `wakes`.
    plugin.callbacks.wake(plugin.callbacks.context);

    const std::vector<json> expected = {
        {{"type", "result"},
         {"id", 1},
         {"status", "refused"},
         {"message", "No plug-in instance: create one first"}},
        {{"type", "created"}},
        {{"type", "failed"}, {"message", "The connection has had its plug-in instance"}},
        {{"type", "result"}, {"id", 12}, {"status", "resolved"}},
        {{"type", "result"}, {"id", 11}, {"status", "rejected"}, {"message", "17"}},
        {{"type", "result"}, {"id", 10}, {"status", "resolved"}, {"value", "done"}},
        {{"type", "result"}, {"id", 13}, {"status", "resolved"}, {"value", {{"a", {1}}}}},
        {{"type", "result"}, {"id", 14}, {"status", "rejected"}, {"message", "17"}},
        {{"type", "result"}, {"id", 15}, {"status", "thrown"}, {"message", "No such method"}},
        {{"type", "result"},
         {"id", 16},
         {"status", "refused"},
         {"message", "The plug-in refused the call"}},
        {{"type", "result"}, {"id", 17}, {"status", "resolved"}, {"value", "1.0"}},
        {{"type", "result"},
         {"id", 18},
         {"status", "thrown"},
         {"message", "Cannot set read-only property KEY_SPEC_SIGN"}},
        {{"type", "function"}, {"function", 4}, {"args", {11, "Internal error"}}},
        {{"type", "console"}, {"level", "warn"}, {"text", "Tavinel Plugin: a warning"}},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(wakes, 1);
    // Call 1 never reached the plug-in, so the first invoke is call 10.
    EXPECT_EQ(plugin.calls.front(), "10 slow [1]");
}

TEST_F(SessionTest, InstancesThatCannotBeMadeTellThePageWhatFailed) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-none"));
    session->handle(make(RequestKind::create, 0, "application/x-broken"));
    // Here the entry loads but fakeCreate returns null, which gives the same text as a load that
    // throws.
    session->handle(make(RequestKind::create, 0, "application/x-refused"));
    const std::vector<json> expected = {
        {{"type", "failed"}, {"message", "No plug-in serves this MIME type"}},
        {{"type", "failed"}, {"message", "The plug-in could not be started"}},
        {{"type", "failed"}, {"message", "The plug-in could not be started"}},
    };
    EXPECT_EQ(sent, expected);
    // A failed create leaves the connection free to try again.
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    EXPECT_EQ(sent.back(), json({{"type", "created"}}));
}

// Neither kind of answer is lost: a result is refused, and the page hears which page-function
// call did not fit, since in callback form that call is all the answer there is.
TEST_F(SessionTest, AnswersOverAFrameAreRefusedAndPageFunctionCallsReported) {
    // Each pass builds a new session against the same FakePlugin, once without an instance and
    // once with the largest instance number.
    for (const uint64_t instance : {uint64_t(0), kMaxRequestId}) {
        SCOPED_TRACE(instance);
        auto session = makeSession(instance);
        session->handle(make(RequestKind::create, 0, "application/x-test"));
        // Drops the "created" message so that the answers start at index 0.
        sent.clear();
        // The answer's own fields take 55 bytes beside the value's text, and ',"instance":N'
        // as many more as it takes.
        const size_t fields =
            55 + (instance ? json({{"instance", instance}}).dump().size() - 1 : 0);
        // Sized so that the resolved answer comes to exactly kMaxFrameSize bytes; one more byte in
        // `over` makes its answer too large.
        const std::string fits(kMaxFrameSize - fields, 'a');
        const std::string over(fits.size() + 1, 'a');
        plugin.answers["fits"] = {TVPLUGIN_OK, "[\"" + fits + "\"]"};
        plugin.answers["over"] = {TVPLUGIN_OK, "[\"" + over + "\"]"};
        session->handle(make(RequestKind::call, 1, "fits", "[]"));
        session->handle(make(RequestKind::call, 2, "over", "[]"));
        // The argument alone fills a frame, so the "function" message cannot fit whatever its
        // other fields are.
        const std::string callOver(kMaxFrameSize, 'a');
        plugin.callbacks.call_function(plugin.callbacks.context, 9,
                                       ("[\"" + callOver + "\"]").c_str());
        json refused = {{"type", "result"},
                        {"id", 2},
                        {"status", "refused"},
                        {"message", "The answer is larger than 1 MiB"}};
        json dropped = {
            {"type", "dropped"}, {"function", 9}, {"message", "The answer is larger than 1 MiB"}};
        if (instance) {
            refused["instance"] = instance;
            dropped["instance"] = instance;
        }
        // ASSERT stops the pass before sent is indexed if the count is wrong.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0].dump().size(), kMaxFrameSize);
        EXPECT_EQ(sent[0].value("status", ""), "resolved");
        EXPECT_EQ(sent[1], refused);
        EXPECT_EQ(sent[2], dropped);
    }
}

TEST_F(SessionTest, ReleaseEndsTheInstanceForGood) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    EXPECT_EQ(plugin.instances, 1);
    session->handle(make(RequestKind::release, 0, ""));
    EXPECT_EQ(plugin.instances, 0);
    // After a release, a request is refused with "released" rather than "create one first".
    session->handle(make(RequestKind::get, 3, "version"));
    // A create after a release fails, so a released session gets no new instance.
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    EXPECT_EQ(sent[1], json({{"type", "result"},
                             {"id", 3},
                             {"status", "refused"},
                             {"message", "The plug-in instance was released"}}));
    EXPECT_EQ(sent[2]["type"], "failed");
    EXPECT_EQ(plugin.instances, 0);
    // The page connection ends without a release: the session releases the instance itself.
    auto other = makeSession();
    other->handle(make(RequestKind::create, 0, "application/x-test"));
    // Destroying the session releases the instance that it still holds.
    other.reset();
    EXPECT_EQ(plugin.instances, 0);
}

TEST_F(SessionTest, PluginTextThatIsNotJsonRefusesTheCall) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    plugin.answers["bad"] = {TVPLUGIN_OK, "[1"};
    plugin.answers["two"] = {TVPLUGIN_OK, "[1,2]"};
    session->handle(make(RequestKind::call, 5, "bad", "[]"));
    session->handle(make(RequestKind::call, 6, "two", "[]"));
    // The settled id is echoed even though no call 7 was made, and text that is not JSON is
    // refused in the same way as in an invoke.
    settle(7, 0, "{");
    EXPECT_EQ(sent[1]["message"], "The plug-in answered with text that is not JSON");
    EXPECT_EQ(sent[2]["message"], "The plug-in answered with a result that is not [] or [value]");
    EXPECT_EQ(sent[3], json({{"type", "result"},
                             {"id", 7},
                             {"status", "refused"},
                             {"message", "The plug-in answered with text that is not JSON"}}));
}

// The objects of one page share the connection: each request reaches the instance it names,
// every answer says whose it is, and one object going leaves the others working.
TEST_F(SessionTest, PageObjectsOfOneConnectionKeepToTheirOwnInstances) {
    auto page = makePageSessions();
    plugin.answers["slow"] = {TVPLUGIN_PENDING, ""};
    // A request for an instance not yet created is refused and labelled with that instance number.
    page->handle(make(RequestKind::get, 1, "version", "", 1));
    page->handle(make(RequestKind::create, 0, "application/x-test", "", 1));
    page->handle(make(RequestKind::create, 0, "application/x-test", "", 2));
    // Instance 2 already exists, so this create fails for instance 2 alone.
    page->handle(make(RequestKind::create, 0, "application/x-test", "", 2));
    ASSERT_EQ(plugin.instances, 2);
    // The same call id on both objects.
    page->handle(make(RequestKind::call, 5, "slow", "[1]", 1));
    page->handle(make(RequestKind::call, 5, "slow", "[2]", 2));
    // The same call id on two instances reaches two separate plug-in instances.
    EXPECT_EQ(plugin.calledInstances, (std::vector<uintptr_t>{1, 2}));
    const tvplugin_callbacks& first = plugin.callbacksOf.at(1);
    const tvplugin_callbacks& second = plugin.callbacksOf.at(2);
    // Each answer is labelled with the instance whose callbacks delivered it, in settle order.
    second.settle(second.context, 5, 0, "[\"second\"]");
    first.settle(first.context, 5, 1, "\"17\"");
    first.call_function(first.context, 3, "[]");
    page->handle(make(RequestKind::release, 0, "", "", 1));
    // Releasing instance 7, which was never created, sends nothing and leaves the count at 1.
    page->handle(make(RequestKind::release, 0, "", "", 7));
    EXPECT_EQ(plugin.instances, 1);
    page->handle(make(RequestKind::get, 6, "version", "", 1));
    page->handle(make(RequestKind::get, 6, "version", "", 2));
    // An instance number never created is refused with "create one first".
    page->handle(make(RequestKind::get, 6, "version", "", 3));

    const std::vector<json> expected = {
        {{"type", "result"},
         {"id", 1},
         {"status", "refused"},
         {"message", "No plug-in instance: create one first"},
         {"instance", 1}},
        {{"type", "created"}, {"instance", 1}},
        {{"type", "created"}, {"instance", 2}},
        {{"type", "failed"},
         {"message", "The connection has had its plug-in instance"},
         {"instance", 2}},
        {{"type", "result"},
         {"id", 5},
         {"status", "resolved"},
         {"value", "second"},
         {"instance", 2}},
        {{"type", "result"}, {"id", 5}, {"status", "rejected"}, {"message", "17"}, {"instance", 1}},
        {{"type", "function"}, {"function", 3}, {"args", json::array()}, {"instance", 1}},
        {{"type", "result"},
         {"id", 6},
         {"status", "refused"},
         {"message", "The plug-in instance was released"},
         {"instance", 1}},
        {{"type", "result"}, {"id", 6}, {"status", "resolved"}, {"value", "1.0"}, {"instance", 2}},
        {{"type", "result"},
         {"id", 6},
         {"status", "refused"},
         {"message", "No plug-in instance: create one first"},
         {"instance", 3}},
    };
    EXPECT_EQ(sent, expected);
    // The connection ends: the instances still there are released.
    page.reset();
    EXPECT_EQ(plugin.instances, 0);
}

}  // namespace
