// The fixture of the pages' fault sweep (page_faults_test.cpp): both plug-ins' page objects over
// the software token behind the module that counts their calls and fails one, or pulls or swaps
// the token just before it (tests/support/p11-call-counter.cpp); the tokens as every run starts
// with them, a fresh page per run, the calls' answers and the checks after a fault.
#pragma once

#include "plugin1/Quorvex.h"
#include "Quorvex.h"

#include "BrowserHost.h"
#include "Crypto.h"
#include "CryptoSingletons.h"
#include "JSAPI.h"
#include "Log.h"
#include "PinCacheBase.h"
#include "ScriptAccess.h"
#include "entry/JsonValue.h"
#include "support/test-folder.h"
#include "tv/secure_bytes.h"

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace pagefaults {

namespace fs = std::filesystem;
using nlohmann::json;

// The token the pages list (slot 0) and the other one that takes its place: other PINs, so that
// any PIN given to it would be a wrong one its journal and counters keep.
constexpr const char* kUserPin = "12345678";
constexpr const char* kSoPin = "87654321";
constexpr const char* kNewPin = "24681357";
constexpr const char* kOtherUserPin = "55667788";
constexpr const char* kOtherSoPin = "11223344";
constexpr const char* kOtherLabel = "other token";
constexpr const char* kOtherKeyId = "0e:0f";
constexpr const char* kKeyId = "01";

// Under the sanitizers every module call of the software token costs several times more: the
// sweep keeps to the PIN methods there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kEmptySlot = 3;
constexpr int kAnotherToken = 24;
constexpr int kPinIncorrect = 17;

enum class Fault { none, fail, pull, swap };

inline const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::fail:
            return "device error";
        case Fault::pull:
            return "token pulled";
        case Fault::swap:
            return "token swapped";
        case Fault::none:
            break;
    }
    return "none";
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A token folder's files and their contents, but its lock files, which every call opens.
inline std::map<std::string, std::string> folderFiles(const fs::path& folder) {
    std::map<std::string, std::string> files;
    if (!fs::exists(folder)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind(".lock", 0) != 0) {
            files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
        }
    }
    return files;
}

// The token's serial number as TOKEN_INFO_SERIAL gives it: hexadecimal read, at least ten digits.
inline std::string decimalSerial(const std::string& hex) {
    const std::string digits = std::to_string(std::stoull(hex, nullptr, 16));
    return std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits;
}

// How a page call ended.
struct Answer {
    enum class State { resolved, failed, pending } state = State::pending;
    std::string text;  // the value as JSON, or the failure's text

    bool resolved() const { return state == State::resolved; }
    // The page's error code, -1 for a failure without one (and for an answer that is no failure).
    int code() const {
        if (state != State::failed || text.empty() ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            return -1;
        }
        return std::stoi(text);
    }
    std::string describe() const {
        return state == State::resolved ? "resolved " + text
                                        : (state == State::failed ? "failed " + text : "pending");
    }
};

// One plug-in's page object, made as a browser makes it and shut down with the page.
struct PlugInKind {
    const char* name;
    std::function<std::shared_ptr<FB::PluginCore>()> make;
};

// What a method run needs before it: nothing, the page's login, the token's PIN in the cache
// when the devices are listed (a cached login, no login of the page's own), or the token pulled
// and put back since (its slot's event waiting).
enum class Start { out, loggedIn, cached, reinserted };

struct Scenario {
    std::string name;
    std::string method;
    json args;
    Start setup;
    // The call reads the slots again (the devices are listed afresh): a token swapped in may be
    // listed, and answered about, from then on.
    bool lists = false;
    // An answer of the fault-free run other than success is the method's own (no token, say).
    bool resolves = true;
    // The method names a device; one that does not makes no module call at all.
    bool device = true;
};

// The methods of the PIN and the cache's record of it.
inline bool pinMethod(const std::string& method) {
    for (const char* name :
         {"login", "logout", "changePin", "savePin", "removePin", "unblockUserPin"}) {
        if (method == name) {
            return true;
        }
    }
    return false;
}

// The module's counter (tests/support/p11-call-counter.cpp).
struct Counter {
    unsigned long (*calls)(const char*) = nullptr;
    const char* (*name)(unsigned long) = nullptr;
    void (*fault)(unsigned long, CK_RV, void (*)(void*), void*) = nullptr;
};

// Where the tokens go: the slot the pages list, the place of a token pulled or swapped out, the
// other token ready to go in, and the two tokens as the test made them.
struct Places {
    fs::path root;
    fs::path slot0;
    fs::path slot1;
    fs::path aside;
    fs::path staged;
    fs::path listed;
    fs::path other;
    bool moved = false;
};

// A token pulled, or swapped for another, as the software token sees it: its folder leaves the
// slot (and the other's comes in) between two calls.
inline void pullToken(void* context) {
    auto* places = static_cast<Places*>(context);
    fs::rename(places->slot0, places->aside);
    places->moved = true;
}

inline void swapToken(void* context) {
    pullToken(context);
    auto* places = static_cast<Places*>(context);
    fs::rename(places->staged, places->slot0);
}

class PageFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A token counts every PIN try in its file, synced: thousands of writes, kept off the
        // disk where the system has a memory file system.
        if (::access("/dev/shm", W_OK | X_OK) == 0) {
            setenv("TV_TEST_TMP", "/dev/shm", 1);
        }
        s_dir = testing_support::makeTestFolder("page-faults");
        Places& places = s_places;
        places.root = fs::path(s_dir) / "tokens";
        places.slot0 = places.root / "slot-0";
        places.slot1 = places.root / "slot-1";
        places.aside = fs::path(s_dir) / "aside";
        places.staged = fs::path(s_dir) / "staged";
        places.listed = fs::path(s_dir) / "listed";
        places.other = fs::path(s_dir) / "other";
        setenv("TV_SOFTTOKEN_DIR", places.root.c_str(), 1);
        setenv("TV_SOFTTOKEN_KDF_ITERATIONS", "1000", 0);
        setenv("XDG_CONFIG_HOME", (s_dir + "/config").c_str(), 1);
        setenv("TV_SYSTEM_CA_DIR", "", 1);
        setenv("TVPLUGIN_PKCS11_MODULE", TV_P11_COUNTER_MODULE, 1);
        setenv("TV_P11_COUNTER_TARGET", TV_SOFTTOKEN_MODULE, 1);
        const std::string made =
            std::string(TV_SOFTTOKEN_UTIL " create --slot 0 --label listed --so-pin ") + kSoPin +
            " --pin " + kUserPin + " >/dev/null && " TV_SOFTTOKEN_UTIL " gen-gost --slot 0 --pin " +
            kUserPin + " --type 2012-256 --id 01 --label sign --exchange --cert me >/dev/null && " +
            TV_SOFTTOKEN_UTIL " create --slot 1 --label '" + kOtherLabel + "' --so-pin " +
            kOtherSoPin + " --pin " + kOtherUserPin +
            " >/dev/null && " TV_SOFTTOKEN_UTIL " gen-gost --slot 1 --pin " + kOtherUserPin +
            " --type 2012-256 --id 0e0f --label other --cert you >/dev/null";
        ASSERT_EQ(std::system(made.c_str()), 0) << made;

        releaseCryptoSingletons();
        startCryptoSingletons(s_dir);
        ASSERT_NE(processCrypto(), nullptr);
        void* counter = dlopen(TV_P11_COUNTER_MODULE, RTLD_NOW | RTLD_NOLOAD);
        void* token = dlopen(TV_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(counter != nullptr && token != nullptr);
        s_counter.calls =
            reinterpret_cast<decltype(s_counter.calls)>(dlsym(counter, "tv_p11_counter_calls"));
        s_counter.name =
            reinterpret_cast<decltype(s_counter.name)>(dlsym(counter, "tv_p11_counter_call_name"));
        s_counter.fault =
            reinterpret_cast<decltype(s_counter.fault)>(dlsym(counter, "tv_p11_counter_fault"));
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(token, "C_GetFunctionList"));
        ASSERT_TRUE(s_counter.calls && s_counter.name && s_counter.fault && getList);
        ASSERT_EQ(getList(&s_module), CKR_OK);
        dlclose(counter);
        dlclose(token);

        s_host = std::make_shared<FB::BrowserHost>();
        s_kinds = {{"npTavinelPlugin", [] { return std::make_shared<::Quorvex>(); }},
                   {"npQuorvex", [] { return std::make_shared<plugin1::Quorvex>(); }}};
        prepareListedToken();
    }

    static void TearDownTestSuite() {
        if (s_host) {
            s_host->shutdown();
        }
        s_host.reset();
        releaseCryptoSingletons();
        if (!s_dir.empty()) {
            fs::remove_all(s_dir);
        }
    }

    // Every test starts with the devices listed afresh: the listed token in slot 0, no other.
    void SetUp() override {
        ASSERT_FALSE(s_listedFiles.empty()) << "no token to work on";
        resetTokens(Start::out);
        ASSERT_EQ(Page(s_kinds[0]).call("enumerateDevices", json::array()).text, "[0]");
    }

    void TearDown() override { s_counter.fault(0, CKR_OK, nullptr, nullptr); }

    // A page object of one plug-in for the time of one run: no login mark of an earlier run.
    class Page {
    public:
        explicit Page(const PlugInKind& kind) : m_core(kind.make()) {
            m_core->SetHost(s_host);
            m_api = m_core->getRootJSAPI();
        }
        ~Page() { m_core->shutdown(); }
        Page(const Page&) = delete;
        Page& operator=(const Page&) = delete;

        Answer call(const std::string& method, const json& args) const {
            FB::VariantList values;
            for (const json& value : args) {
                values.push_back(
                    FB::entry::fromJson(value, s_host, [](uint64_t) { return FB::JSObjectPtr(); }));
            }
            const auto made = FB::ScriptCall::invoke(m_api, method, values);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (made->state() == FB::ScriptCall::State::pending &&
                   std::chrono::steady_clock::now() < deadline) {
                s_host->pumpEvents(std::chrono::milliseconds(20));
            }
            Answer answer;
            switch (made->state()) {
                case FB::ScriptCall::State::resolved:
                    answer.state = Answer::State::resolved;
                    answer.text = FB::entry::toJson(made->value()).dump();
                    break;
                case FB::ScriptCall::State::rejected:
                case FB::ScriptCall::State::thrown:
                    answer.state = Answer::State::failed;
                    answer.text = made->message();
                    break;
                case FB::ScriptCall::State::pending:
                    break;
            }
            return answer;
        }

    private:
        std::shared_ptr<FB::PluginCore> m_core;
        FB::JSAPIPtr m_api;
    };

    // The tokens as every run starts with them, listed once (a listing selects a token's TLS
    // profile): besides its key and certificate the listed token has a public binary file. Also
    // the values the methods take: its certificate's handle and text, a signature, an envelope
    // for it, its public key.
    static void prepareListedToken() {
        Page page(s_kinds[0]);
        ASSERT_EQ(page.call("enumerateDevices", json::array()).text, "[0,1]");
        fs::rename(s_places.slot1, s_places.other);
        s_otherFiles = folderFiles(s_places.other);
        s_otherSerial = json::parse(readFile(s_places.other / "token.json")).at("serial");
        ASSERT_EQ(page.call("enumerateDevices", json::array()).text, "[0]");
        ASSERT_TRUE(page.call("login", {0, kUserPin}).resolved());
        ASSERT_TRUE(page.call("createBinaryFile", {0, "f", "AAEC", false}).resolved());
        const json handles = json::parse(page.call("enumerateCertificates", {0, 1}).text);
        ASSERT_EQ(handles.size(), 1u);
        s_handle = handles[0].get<std::string>();
        s_certificate = json::parse(page.call("getCertificate", {0, s_handle}).text);
        s_signature = json::parse(page.call("sign", {0, s_handle, "data", 0, json::object()}).text);
        s_envelope = json::parse(
            page.call("cmsEncrypt", {0, "", s_certificate, "secret", json::object()}).text);
        s_publicKey = json::parse(page.call("getPublicKeyValue", {0, kKeyId, json::object()}).text);
        ASSERT_TRUE(page.call("logout", {0}).resolved());
        fs::copy(s_places.slot0, s_places.listed, fs::copy_options::recursive);
        s_listedFiles = folderFiles(s_places.listed);
        s_serial = json::parse(readFile(s_places.listed / "token.json")).at("serial");
    }

    // The software token reads its slots at every call: a slot seen empty once makes a token put
    // there next a token of its own, with no session or login of before.
    static void emptySlots() {
        for (const fs::path& place :
             {s_places.slot0, s_places.slot1, s_places.aside, s_places.staged}) {
            fs::remove_all(place);
        }
        takeSlotEvents();
    }

    // The slot events the module has for this process, taken past the page, so that every run
    // sees the same.
    static void takeSlotEvents() {
        CK_SLOT_INFO info;
        s_module->C_GetSlotInfo(0, &info);
        CK_SLOT_ID slot = 0;
        for (int events = 0;
             events < 32 && s_module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK;
             ++events) {
        }
    }

    // The listed token in slot 0 as the test made it, the other one ready to go in, the cache
    // without an entry for the token (or with its PIN), all before the devices are listed.
    static void resetTokens(Start setup, bool stageOther = false) {
        emptySlots();
        fs::copy(s_places.listed, s_places.slot0, fs::copy_options::recursive);
        if (stageOther) {
            fs::copy(s_places.other, s_places.staged, fs::copy_options::recursive);
        }
        s_places.moved = false;
        PinCacheBase& cache = *processCrypto()->pinCache();
        cache.remove(s_serial);
        cache.remove(s_serial + " PIN change");
        if (setup == Start::cached) {
            cache.save(s_serial, tv::SecureString(std::string(kUserPin)));
        }
    }

    // The listed token's folder, wherever a fault moved it.
    static fs::path listedFolder() { return s_places.moved ? s_places.aside : s_places.slot0; }

    // Every PIN the runs give the listed token is right: a try it counts is one a page should
    // not have spent.
    static bool triesIntact(const fs::path& folder) {
        const json state = json::parse(readFile(folder / "token.json"));
        for (const char* pin : {"userPin", "soPin"}) {
            if (state.at(pin).at("left") != state.at(pin).at("max")) {
                return false;
            }
        }
        return true;
    }

    // The other token as it was made: no login, PIN, object or format ever reached it.
    static bool otherUntouched(const fs::path& folder) {
        return folderFiles(folder) == s_otherFiles;
    }

    // No answer says anything of the other token.
    static bool mentionsOther(const Answer& answer) {
        for (const std::string& mark : {std::string(kOtherLabel), s_otherSerial,
                                        decimalSerial(s_otherSerial), std::string(kOtherKeyId)}) {
            if (answer.text.find(mark) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static void planFault(Fault fault, unsigned long call) {
        switch (fault) {
            case Fault::fail:
                s_counter.fault(call, CKR_DEVICE_ERROR, nullptr, nullptr);
                break;
            case Fault::pull:
                s_counter.fault(call, CKR_OK, pullToken, &s_places);
                break;
            case Fault::swap:
                s_counter.fault(call, CKR_OK, swapToken, &s_places);
                break;
            case Fault::none:
                s_counter.fault(0, CKR_OK, nullptr, nullptr);
                break;
        }
    }

    // The entries of the calls a run made, from its first.
    static std::vector<std::string> callNames(unsigned long first, unsigned long count) {
        std::vector<std::string> names;
        for (unsigned long n = first; n < first + count; ++n) {
            const char* name = s_counter.name(n);
            names.push_back(name != nullptr ? name : "?");
        }
        return names;
    }

    // Every page method, with arguments that succeed on the listed token.
    static std::vector<Scenario> allScenarios();

    // A new page object on the listed token as it was made, set up for the scenario. The device
    // is made again from the slot's event (its token put in), which reads that slot only.
    static std::unique_ptr<Page> freshPage(const PlugInKind& kind, Start setup,
                                           bool stageOther = false) {
        resetTokens(setup, stageOther);
        auto page = std::make_unique<Page>(kind);
        EXPECT_EQ(page->call("enumerateDevices", json::array({{{"mode", 2}}})).text,
                  R"({"connected":[0],"disconnected":[]})");
        // Left when the slots were read afresh (after a listing that failed).
        takeSlotEvents();
        if (setup == Start::loggedIn) {
            EXPECT_TRUE(page->call("login", {0, kUserPin}).resolved());
        }
        if (setup == Start::reinserted) {
            fs::rename(s_places.slot0, s_places.aside);
            takeSlotEvents();
            fs::rename(s_places.aside, s_places.slot0);
        }
        return page;
    }

    // A call with a fault planned at its n-th module call (none for 0); *first is the number of
    // its first call, *made how many it made.
    static Answer callWithFault(const Page& page, const std::string& method, const json& args,
                                Fault fault, unsigned long n, unsigned long* first = nullptr,
                                unsigned long* made = nullptr) {
        const unsigned long start = s_counter.calls(nullptr) + 1;
        planFault(fault, n == 0 ? 0 : start + n - 1);
        const Answer answer = page.call(method, args);
        planFault(Fault::none, 0);
        if (first != nullptr) {
            *first = start;
        }
        if (made != nullptr) {
            *made = s_counter.calls(nullptr) + 1 - start;
        }
        return answer;
    }

    // After a fault: nothing reached the other token, the listed one counts no PIN try, and the
    // slot is told as it is: empty (3), another token (24), or the listed token, which works on
    // (or is stale, 24, or unlisted, 3, until the page lists the devices again).
    static void checkAfterFault(const Page& page, const Scenario& scenario, Fault fault,
                                const Answer& answer) {
        EXPECT_NE(answer.state, Answer::State::pending) << "the page got no answer";
        EXPECT_TRUE(fault == Fault::fail || s_places.moved) << "the call was never made";
        EXPECT_TRUE(triesIntact(listedFolder())) << "a PIN try spent; " << answer.describe();
        if (fault == Fault::swap) {
            EXPECT_TRUE(otherUntouched(s_places.slot0))
                << "the other token was acted on; " << answer.describe();
            EXPECT_TRUE(scenario.lists || !mentionsOther(answer)) << answer.describe();
        }
        const Answer serial = page.call("getDeviceInfo", {0, 5});
        const Answer digest = page.call("digest", {0, 2, "abc", json({{"useHardwareHash", true}})});
        const std::string listedSerial = "\"" + decimalSerial(s_serial) + "\"";
        switch (fault) {
            case Fault::pull:
                EXPECT_EQ(serial.code(), kEmptySlot) << serial.describe();
                EXPECT_EQ(digest.code(), kEmptySlot) << digest.describe();
                break;
            case Fault::swap:
                if (scenario.lists) {
                    // A listing since the swap lists the other token, or none when the swap
                    // came amid its reading of the slot.
                    for (const Answer* probe : {&serial, &digest}) {
                        EXPECT_TRUE(probe->resolved() || probe->code() == kAnotherToken ||
                                    probe->code() == kEmptySlot)
                            << probe->describe() << " after " << answer.describe();
                    }
                } else {
                    EXPECT_EQ(serial.code(), kAnotherToken) << serial.describe();
                    EXPECT_EQ(digest.code(), kAnotherToken) << digest.describe();
                }
                EXPECT_TRUE(otherUntouched(s_places.slot0)) << "the other token was acted on";
                break;
            case Fault::fail:
                for (const Answer* probe : {&serial, &digest}) {
                    EXPECT_TRUE(probe->resolved() || probe->code() == kAnotherToken ||
                                probe->code() == kEmptySlot)
                        << probe->describe();
                }
                EXPECT_TRUE(!serial.resolved() || serial.text == listedSerial) << serial.describe();
                if (scenario.setup != Start::cached && !pinMethod(scenario.method) &&
                    scenario.method != "formatToken") {
                    break;
                }
                // Listed again, the device logs in with the cache's entry, which must be the
                // token's PIN.
                EXPECT_EQ(page.call("enumerateDevices", json::array()).text, "[0]");
                EXPECT_EQ(page.call("getDeviceInfo", {0, 5}).text, listedSerial);
                EXPECT_TRUE(page.call("digest", {0, 2, "abc", json({{"useHardwareHash", true}})})
                                .resolved());
                EXPECT_TRUE(triesIntact(s_places.slot0)) << "a PIN try spent by the listing";
                break;
            case Fault::none:
                break;
        }
    }

    static inline std::string s_dir;
    static inline Places s_places;
    static inline Counter s_counter;
    static inline CK_FUNCTION_LIST* s_module = nullptr;
    static inline std::shared_ptr<FB::BrowserHost> s_host;
    static inline std::vector<PlugInKind> s_kinds;
    static inline std::map<std::string, std::string> s_listedFiles;
    static inline std::map<std::string, std::string> s_otherFiles;
    static inline std::string s_serial;
    static inline std::string s_otherSerial;
    static inline std::string s_handle;
    static inline json s_certificate;
    static inline json s_signature;
    static inline json s_envelope;
    static inline json s_publicKey;
};

}  // namespace pagefaults
