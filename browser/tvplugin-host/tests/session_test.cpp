// The session over a plug-in entry of the test's own, which can leave calls pending and settle
// them later in any order: the answers carry the ids, big answers are refused, and nothing is
// called once the instance is released.
#include "plugin-session.h"

#include "frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

// What the test's plug-in does; one session at a time.
struct FakePlugin {
    tvplugin_callbacks callbacks{};
    int instances = 0;
    std::vector<std::string> calls;
    std::map<std::string, std::pair<int, std::string>> answers;  // method: status, text
};
FakePlugin* g_plugin = nullptr;
tvplugin_instance* const kInstance = reinterpret_cast<tvplugin_instance*>(0x1);

char* copy(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

tvplugin_instance* fakeCreate(const char* mime, const tvplugin_callbacks* callbacks, char** error) {
    if (std::string(mime) != "application/x-test") {
        *error = copy("\"refused\"");
        return nullptr;
    }
    g_plugin->callbacks = *callbacks;
    ++g_plugin->instances;
    return kInstance;
}
int fakeInvoke(tvplugin_instance*, uint64_t id, const char* method, const char* args,
               char** result) {
    g_plugin->calls.push_back(std::to_string(id) + " " + method + " " + args);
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
    --g_plugin->instances;
}
void fakeFree(char* text) {
    std::free(text);
}

const PluginEntry kFakeEntry{fakeCreate, fakeInvoke,  fakeGet, fakeSet,
                             fakePump,   fakeRelease, fakeFree};

class SessionTest : public ::testing::Test {
protected:
    SessionTest() { g_plugin = &plugin; }
    ~SessionTest() override { g_plugin = nullptr; }

    std::unique_ptr<PluginSession> makeSession() {
        return std::make_unique<PluginSession>(
            [](const std::string& mime) -> std::optional<PluginEntry> {
                if (mime == "application/x-none") {
                    return std::nullopt;
                }
                if (mime == "application/x-broken") {
                    throw std::runtime_error("cannot load /some/where.so");
                }
                return kFakeEntry;
            },
            [this](const nlohmann::json& message) { sent.push_back(message); },
            [this]() { ++wakes; });
    }
    static Request make(RequestKind kind, uint64_t id, std::string name, std::string json = "") {
        Request request;
        request.kind = kind;
        request.id = id;
        request.name = std::move(name);
        request.json = std::move(json);
        return request;
    }
    void settle(uint64_t id, int rejected, const char* json) {
        plugin.callbacks.settle(plugin.callbacks.context, id, rejected, json);
    }

    FakePlugin plugin;
    std::vector<nlohmann::json> sent;
    int wakes = 0;
};

using nlohmann::json;

TEST_F(SessionTest, CreateOnceThenAnswersByIdInTheOrderTheyAreKnown) {
    auto session = makeSession();
    session->handle(make(RequestKind::call, 1, "login", "[]"));
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    plugin.answers["slow"] = {TVPLUGIN_PENDING, ""};
    plugin.answers["fast"] = {TVPLUGIN_OK, "[]"};
    plugin.answers["value"] = {TVPLUGIN_OK, "[{\"a\":[1]}]"};
    plugin.answers["no"] = {TVPLUGIN_REJECTED, "\"17\""};
    plugin.answers["refused"] = {TVPLUGIN_ERROR, ""};
    session->handle(make(RequestKind::call, 10, "slow", "[1]"));
    session->handle(make(RequestKind::call, 11, "slow", "[2]"));
    session->handle(make(RequestKind::call, 12, "fast", "[]"));
    settle(11, 1, "\"17\"");
    settle(10, 0, "[\"done\"]");
    session->handle(make(RequestKind::call, 13, "value", "[]"));
    session->handle(make(RequestKind::call, 14, "no", "[]"));
    session->handle(make(RequestKind::call, 15, "missing", "[]"));
    session->handle(make(RequestKind::call, 16, "refused", "[]"));
    session->handle(make(RequestKind::get, 17, "version"));
    session->handle(make(RequestKind::set, 18, "KEY_SPEC_SIGN", "5"));
    plugin.callbacks.call_function(plugin.callbacks.context, 4, "[11,\"Internal error\"]");
    plugin.callbacks.console(plugin.callbacks.context, "warn", "Tavinel Plugin: a warning");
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
    EXPECT_EQ(plugin.calls.front(), "10 slow [1]");
}

TEST_F(SessionTest, InstancesThatCannotBeMadeTellThePageWhatFailed) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-none"));
    session->handle(make(RequestKind::create, 0, "application/x-broken"));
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

TEST_F(SessionTest, AnswersOverAFrameAreRefusedAndPageFunctionsDropped) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    sent.clear();
    // The answer's own fields take 55 bytes beside the value's text.
    const std::string fits(kMaxFrameSize - 55, 'a');
    const std::string over(fits.size() + 1, 'a');
    plugin.answers["fits"] = {TVPLUGIN_OK, "[\"" + fits + "\"]"};
    plugin.answers["over"] = {TVPLUGIN_OK, "[\"" + over + "\"]"};
    session->handle(make(RequestKind::call, 1, "fits", "[]"));
    session->handle(make(RequestKind::call, 2, "over", "[]"));
    const std::string callOver(kMaxFrameSize, 'a');
    plugin.callbacks.call_function(plugin.callbacks.context, 9, ("[\"" + callOver + "\"]").c_str());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].dump().size(), kMaxFrameSize);
    EXPECT_EQ(sent[1], json({{"type", "result"},
                             {"id", 2},
                             {"status", "refused"},
                             {"message", "The answer is larger than 1 MiB"}}));
}

TEST_F(SessionTest, ReleaseEndsTheInstanceForGood) {
    auto session = makeSession();
    session->handle(make(RequestKind::create, 0, "application/x-test"));
    EXPECT_EQ(plugin.instances, 1);
    session->handle(make(RequestKind::release, 0, ""));
    EXPECT_EQ(plugin.instances, 0);
    session->handle(make(RequestKind::get, 3, "version"));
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
    settle(7, 0, "{");
    EXPECT_EQ(sent[1]["message"], "The plug-in answered with text that is not JSON");
    EXPECT_EQ(sent[2]["message"], "The plug-in answered with a result that is not [] or [value]");
    EXPECT_EQ(sent[3], json({{"type", "result"},
                             {"id", 7},
                             {"status", "refused"},
                             {"message", "The plug-in answered with text that is not JSON"}}));
}

}  // namespace
