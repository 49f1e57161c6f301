// The C entry over a test plug-in: instances, properties, calls that answer at once, throw, stay
// pending or are rejected, page functions called back through the caller, the caller's wake,
// the browser-thread rule and refused input.
#include "tvplugin.h"

#include "BrowserHost.h"
#include "FactoryBase.h"
#include "JSAPIAuto.h"
#include "MethodWrapper.h"
#include "PluginCore.h"
#include "fb1/InvokeAsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Test object with four methods and two attributes. The third argument of registerAttribute makes
// FIXED read-only, which the test shows as "Cannot set read-only property FIXED", while loose
// stays writable.
class EntryProbe : public FB::JSAPIAuto {
public:
    explicit EntryProbe(FB::BrowserHostPtr host) : m_host(std::move(host)) {
        registerMethod("echo", FB::make_method(this, &EntryProbe::echo));
        registerMethod("later", FB::make_method(this, &EntryProbe::later));
        registerMethod("refuse", FB::make_method(this, &EntryProbe::refuse));
        registerMethod("callBack", FB::make_method(this, &EntryProbe::callBack));
        registerAttribute("FIXED", 7, true);
        registerAttribute("loose", 1, false);
    }

    FB::variant echo(const FB::variant& value) { return value; }

    // Settles at a later turn of the browser thread.
    FB::Promise<std::string> later(const std::string& text) {
        // The deferred is resolved only on a later turn of the browser thread, so the call is
        // still pending when invoke returns. It settles during a pump with "!" appended: "x" gives
        // "x!".
        FB::Deferred<std::string> deferred;
        m_host->ScheduleOnMainThread([deferred, text]() { deferred.resolve(text + "!"); });
        return deferred.promise();
    }

    // A promise that is already rejected, so invoke answers at once with TVPLUGIN_REJECTED (3).
    FB::Promise<void> refuse() {
        return FB::Promise<void>::rejected(std::make_exception_ptr(std::runtime_error("refused")));
    }

    // Calls the page function from another thread, as plug-in 1's worker does.
    void callBack(const FB::JSObjectPtr& function, const FB::variant& value) {
        // The join makes the worker queue its call before invoke returns. The page function itself
        // runs only when the caller pumps, which is why events is still empty right after the
        // invoke.
        std::thread([function, value]() { FB1::InvokeAsync(function, {value}); }).join();
    }

private:
    FB::BrowserHostPtr m_host;
};

class EntryPlugin : public FB::PluginCore {
public:
    FB::JSAPIPtr createJSAPI() override { return std::make_shared<EntryProbe>(getHost()); }
};

class EntryFactory : public FB::FactoryBase {
public:
    FB::PluginCorePtr createPlugin(const std::string& mimetype) override {
        // Returning null exercises the entry's failure path for an instance that cannot be made.
        if (mimetype == "refuse") {
            return nullptr;
        }
        return std::make_shared<EntryPlugin>();
    }
};

// What the entry told the caller through its callbacks.
struct Heard {
    std::vector<std::string> events;
    std::atomic<int> wakes{0};
};

void onCall(void* context, uint64_t id, const char* args) {
    static_cast<Heard*>(context)->events.push_back("call " + std::to_string(id) + " " + args);
}
void onSettle(void* context, uint64_t id, int rejected, const char* json) {
    static_cast<Heard*>(context)->events.push_back("settle " + std::to_string(id) + " " +
                                                   std::to_string(rejected) + " " + json);
}
void onWake(void* context) {
    ++static_cast<Heard*>(context)->wakes;
}

class EntryTest : public ::testing::Test {
protected:
    EntryTest() {
        // The console callback is left null, so no console sink is installed.
        const tvplugin_callbacks callbacks{&heard, &onCall, &onSettle, &onWake, nullptr};
        char* error = nullptr;
        instance = tvplugin_create("application/x-test", &callbacks, &error);
        EXPECT_EQ(error, nullptr);
    }
    // tvplugin_release accepts null, so this is harmless even when create failed.
    ~EntryTest() override { tvplugin_release(instance); }

    // "status text" of one entry call.
    template <typename Call>
    std::string answer(Call call) {
        char* text = nullptr;
        const int status = call(&text);
        std::string out = std::to_string(status) + " " + (text ? text : "(none)");
        tvplugin_free(text);
        return out;
    }

    std::string invoke(const char* method, const char* args, uint64_t id = 1) {
        return answer([&](char** out) { return tvplugin_invoke(instance, id, method, args, out); });
    }

    // At most 6000 pumps of 10 ms each, about a minute, before the assertion reports too few
    // events.
    void pumpUntil(size_t count) {
        for (int i = 0; i < 6000 && heard.events.size() < count; ++i) {
            tvplugin_pump(instance, 10);
        }
        ASSERT_GE(heard.events.size(), count);
    }

    Heard heard;
    tvplugin_instance* instance = nullptr;
};

TEST_F(EntryTest, PropertiesReadAndWriteAsThePageSeesThem) {
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(answer([&](char** out) { return tvplugin_get_property(instance, "FIXED", out); }),
              "0 [7]");
    // An unregistered name reads as an empty value, which is encoded as an empty array.
    EXPECT_EQ(answer([&](char** out) { return tvplugin_get_property(instance, "unknown", out); }),
              "0 []");
    EXPECT_EQ(
        answer([&](char** out) { return tvplugin_set_property(instance, "FIXED", "8", out); }),
        "1 \"Cannot set read-only property FIXED\"");
    // An object value is stored as a page object and read back as the same JSON.
    EXPECT_EQ(answer([&](char** out) {
                  return tvplugin_set_property(instance, "loose", "{\"a\":[true]}", out);
              }),
              "0 []");
    EXPECT_EQ(answer([&](char** out) { return tvplugin_get_property(instance, "loose", out); }),
              "0 [{\"a\":[true]}]");
    // Writing an unregistered name fails and adds no property.
    EXPECT_EQ(
        answer([&](char** out) { return tvplugin_set_property(instance, "added", "1", out); }),
        "1 \"No such property: added\"");
}

TEST_F(EntryTest, CallsAnswerAtOnceThrowOrSettleLater) {
    EXPECT_EQ(invoke("echo", "[{\"a\":[1,\"x\",null]}]"), "0 [{\"a\":[1,\"x\",null]}]");
    // The missing argument is raised inside Invoke, so it comes back as status 1 rather than -1.
    EXPECT_EQ(invoke("echo", "[]"), "1 \"Error: Argument 1 is not optional.\"");
    EXPECT_EQ(invoke("nope", "[]"), "1 \"No such method: nope\"");
    EXPECT_EQ(invoke("refuse", "[]"), "3 \"refused\"");

    EXPECT_EQ(invoke("later", "[\"x\"]", 42), "2 (none)");
    pumpUntil(1);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"settle 42 0 [\"x!\"]"}));
}

TEST_F(EntryTest, PageFunctionsAreCalledBackThroughTheCaller) {
    // {"$function":4} becomes a page function with id 4. It is called with the second argument,
    // and the void result gives "0 []".
    EXPECT_EQ(invoke("callBack", "[{\"$function\":4},{\"v\":[2]}]"), "0 []");
    EXPECT_GE(heard.wakes.load(), 1);
    EXPECT_TRUE(heard.events.empty());
    pumpUntil(1);
    EXPECT_EQ(heard.events, (std::vector<std::string>{"call 4 [{\"v\":[2]}]"}));
}

TEST_F(EntryTest, RefusedInputAndThreads) {
    EXPECT_EQ(invoke("echo", "[1,"),
              "-1 \"Not JSON: [json.exception.parse_error.101] parse "
              "error at line 1, column 4: syntax error while parsing "
              "value - unexpected end of input; expected '[', '{', or "
              "a literal\"");
    // A JSON object where an array is required is refused before any method runs.
    EXPECT_EQ(invoke("echo", "{\"a\":1}"), "-1 \"Arguments must be a JSON array\"");
    EXPECT_EQ(invoke(nullptr, "[]"), "-1 \"Missing instance or argument\"");
    // With no instance and no out pointer, only the status reports the failure.
    EXPECT_EQ(tvplugin_invoke(nullptr, 1, "echo", "[]", nullptr), TVPLUGIN_ERROR);

    std::string fromElsewhere;
    std::thread([&]() { fromElsewhere = invoke("echo", "[1]"); }).join();
    EXPECT_EQ(fromElsewhere, "-1 \"Called outside the instance's browser thread\"");
    int pumped = 0;
    // The pump is refused from another thread and reports -1.
    std::thread([&]() { pumped = tvplugin_pump(instance, 0); }).join();
    EXPECT_EQ(pumped, -1);
}

// After a failed create, the count is back to zero, so the next create starts the module again.
// Null MIME type, callbacks and error pointer are all accepted.
TEST(EntryModuleTest, AnInstanceThatCannotBeMadeIsReported) {
    char* error = nullptr;
    EXPECT_EQ(tvplugin_create("refuse", nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "\"The plug-in made no instance\"");
    tvplugin_free(error);

    // The module starts again for the next instance.
    tvplugin_instance* instance = tvplugin_create(nullptr, nullptr, nullptr);
    ASSERT_NE(instance, nullptr);
    char* text = nullptr;
    EXPECT_EQ(tvplugin_invoke(instance, 1, "echo", "[\"ok\"]", &text), TVPLUGIN_OK);
    EXPECT_STREQ(text, "[\"ok\"]");
    tvplugin_free(text);
    tvplugin_release(instance);
}

}  // namespace

namespace FB {

// The entry looks up this function for its factory. The static keeps one factory for every
// instance.
FactoryBasePtr getFactoryInstance() {
    static const FactoryBasePtr factory = std::make_shared<EntryFactory>();
    return factory;
}

}  // namespace FB
