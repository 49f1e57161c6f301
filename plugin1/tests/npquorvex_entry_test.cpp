// libnpQuorvex.so as the browser route loads it: dlopen, the C entry, JSON values. Until the PKI
// core exists every method answers with the internal error (11), synchronously as a script
// exception, in callback mode through the page's error function.
#include "tvplugin.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The library's C entry points, looked up by name after dlopen, so that calls take the same route
// a browser does.
struct Entry {
    decltype(&tvplugin_create) create;
    decltype(&tvplugin_invoke) invoke;
    decltype(&tvplugin_get_property) getProperty;
    decltype(&tvplugin_set_property) setProperty;
    decltype(&tvplugin_pump) pump;
    decltype(&tvplugin_release) release;
    decltype(&tvplugin_free) free;
};

template <typename F>
F symbol(void* library, const char* name) {
    // A missing symbol fails the test non-fatally, naming the symbol, and the null pointer is
    // still returned.
    void* found = dlsym(library, name);
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<F>(found);
}

// Records each callback as "id args", for example "2 [11,\"Internal error\"]". The context must be
// the fixture's calls vector.
void heard(void* context, uint64_t id, const char* args) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::to_string(id) + " " + args);
}

class NpQuorvexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loaded once per suite. RTLD_NOW resolves every symbol at load, so an undefined one fails
        // here rather than in the middle of a test.
        s_library = dlopen(NPQUORVEX_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_library, nullptr) << dlerror();
        s_entry =
            Entry{symbol<decltype(&tvplugin_create)>(s_library, "tvplugin_create"),
                  symbol<decltype(&tvplugin_invoke)>(s_library, "tvplugin_invoke"),
                  symbol<decltype(&tvplugin_get_property)>(s_library, "tvplugin_get_property"),
                  symbol<decltype(&tvplugin_set_property)>(s_library, "tvplugin_set_property"),
                  symbol<decltype(&tvplugin_pump)>(s_library, "tvplugin_pump"),
                  symbol<decltype(&tvplugin_release)>(s_library, "tvplugin_release"),
                  symbol<decltype(&tvplugin_free)>(s_library, "tvplugin_free")};
    }

    void SetUp() override {
        // The calls vector is the context that heard receives back, and the three remaining slots
        // stay null.
        const tvplugin_callbacks callbacks{&calls, &heard, nullptr, nullptr, nullptr};
        instance = s_entry.create("application/x-tavinel-pki", &callbacks, nullptr);
        ASSERT_NE(instance, nullptr);
    }
    // Releases each test's instance, including one that a test created again.
    void TearDown() override { s_entry.release(instance); }

    // Formats a result as "status text", with "(none)" when the library gave no text, and hands
    // the text back through the library's free entry.
    std::string take(int status, char* text) {
        std::string out = std::to_string(status) + " " + (text ? text : "(none)");
        s_entry.free(text);
        return out;
    }
    std::string invoke(const char* method, const char* args) {
        char* text = nullptr;
        // Every invoke uses call id 1.
        const int status = s_entry.invoke(instance, 1, method, args, &text);
        return take(status, text);
    }
    std::string get(const char* name) {
        char* text = nullptr;
        const int status = s_entry.getProperty(instance, name, &text);
        return take(status, text);
    }
    void pumpUntil(size_t count) {
        // Pumps at most 6000 times with the argument 10 and stops once count callbacks have
        // arrived. The assertion then catches a run that never got that far.
        for (int i = 0; i < 6000 && calls.size() < count; ++i) {
            s_entry.pump(instance, 10);
        }
        ASSERT_GE(calls.size(), count);
    }

    // The library and its entries are shared by all tests of the suite, while calls and instance
    // belong to each test.
    static void* s_library;
    static Entry s_entry;
    std::vector<std::string> calls;
    tvplugin_instance* instance = nullptr;
};

void* NpQuorvexTest::s_library = nullptr;
Entry NpQuorvexTest::s_entry{};

TEST_F(NpQuorvexTest, ThePageApiIsThere) {
    // Property reads come back as JSON arrays with status 0. A refused write gives status 1 and
    // the message as a JSON string.
    EXPECT_EQ(get("version"), "0 [\"4.10.1.0\"]");
    EXPECT_EQ(get("ENUMERATE_DEVICES_EVENTS"), "0 [2]");
    EXPECT_NE(get("errorCodes").find("\"PIN_INCORRECT\":17"), std::string::npos);
    char* text = nullptr;
    const int status = s_entry.setProperty(instance, "KEY_SPEC_SIGN", "5", &text);
    EXPECT_EQ(take(status, text), "1 \"Cannot set read-only property KEY_SPEC_SIGN\"");
}

TEST_F(NpQuorvexTest, MethodsAnswerSynchronouslyOrThroughCallbacks) {
    // Without callbacks a method answers with status 1 and the code 11 as text. With {"$function":
    // n} references it returns 0 at once and answers later, though removePin still returns false
    // synchronously. A fifth argument is refused before anything is queued.
    const struct {
        const char* method;
        const char* args;
        const char* returned;
    } cases[] = {
        {"login", "[1,\"1234\"]", "1 \"11\""},
        {"enumerateDevices", "[]", "1 \"11\""},
        {"login", "[1,\"1234\",null,null,5]", "1 \"Too many arguments, expected 4.\""},
        {"login", "[1,\"1234\",{\"$function\":1},{\"$function\":2}]", "0 []"},
        {"removePin", "[1,{\"$function\":3},{\"$function\":4}]", "0 [false]"},
        // (success, error), and (options, error) where the options stand as the success callback.
        {"enumerateDevices", "[{\"$function\":5},{\"$function\":6}]", "0 []"},
        {"enumerateDevices", "[{\"mode\":1},{\"$function\":8}]", "0 []"},
        {"getDeviceInfo", "[1,3,{\"$function\":9},{\"$function\":10}]", "0 []"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoke(c.method, c.args), c.returned) << c.method << c.args;
    }
    // The queued calls answer in the order they were made.
    pumpUntil(5);
    // Each callback receives the error as [code, message]. Only the even ids, the error functions,
    // are called, and removePin's error function 4 is among them.
    const std::string failed = " [11,\"Internal error\"]";
    EXPECT_EQ(calls, (std::vector<std::string>{"2" + failed, "4" + failed, "6" + failed,
                                               "8" + failed, "10" + failed}));
}

TEST_F(NpQuorvexTest, ReleaseWithQueuedWorkCallsNothingBack) {
    EXPECT_EQ(invoke("login", "[1,\"1234\",{\"$function\":1},{\"$function\":2}]"), "0 []");
    // The instance is released while its login is still queued. The new instance, made with null
    // callbacks, gives TearDown something to release, and the empty vector shows that nothing
    // reached heard.
    s_entry.release(instance);
    instance = s_entry.create("application/x-tavinel-pki", nullptr, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
