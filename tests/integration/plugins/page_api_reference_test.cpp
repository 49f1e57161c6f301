// docs/page-api.md against both plug-ins' page objects, so that the reference cannot drift from
// the code: the documented methods are the objects' methods, each with the documented number of
// arguments and the same ones that may be left out; the constants and error codes are those the
// objects hold; every method reads exactly the options documented for it; and the answers the
// reference names for chosen calls (codes, texts, what npQuorvex's callback form returns) are
// those the objects give.
//
// Which options a method reads is found by calling it, as a page does, with each candidate name
// set to a value that no reader can convert (an object where a scalar is read, a number where an
// object or list is read): a name the method reads changes how the call ends, any other name is
// ignored. The candidates are the documented names and every name-like text literal of the
// plug-ins' and the core's sources. The objects run over the software token with no token in
// slot 0, the device those calls name, so every call that gets past its options fails the same
// way; the answers are asked of a token in slot 3.
#include "page_api_reference.h"

#include "plugin1/Quorvex.h"
#include "Quorvex.h"

#include "BrowserHost.h"
#include "CryptoSingletons.h"
#include "JSAPIAuto.h"
#include "ScriptAccess.h"
#include "entry/JsonValue.h"
#include "fb1/JSFunction.h"
#include "support/test-folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using pageapi::Argument;
using pageapi::Method;

// The scripting platform's own members, which the page reference leaves to the platform.
const std::set<std::string> kPlatformMembers = {"toString", "getAttribute", "setAttribute", "value",
                                                "valid",    "version",      "errorCodes"};

// Sources whose text literals name what the plug-ins read from a page.
const char* const kSourceFolders[] = {"plugin1", "plugin2", "plugin-common", "pki-core-internal"};

// Values a container of the reference needs to be read at all: a required option, or an array
// element with the names its reader requires. Keyed by method and path.
const std::map<std::pair<std::string, std::string>, json> kContainerValues = {
    {{"createPkcs10", "options"}, {{"hashAlgorithm", 2}}},
    {{"createPkcs10", "subject[]"}, {{"rdn", "commonName"}, {"value", "me"}}},
    {{"createPkcs10", "options.customExtensions[]"},
     {{"oid", "1.2.643.100.114"}, {"value", "AgEB"}, {"criticality", false}}},
    {{"createTsRequest", "options.extensions[]"},
     {{"oid", "1.2.643.100.114"}, {"value", "AgEB"}, {"criticality", false}}},
};

// Arguments that must hold one value for a method to reach its options.
const std::map<std::pair<std::string, std::string>, json> kArgumentValues = {
    {{"createTsRequest", "dataFormat"}, 1},
    {{"verifyTsResponse", "dataFormat"}, 1},
    {{"generateKeyPair", "paramSet"}, nullptr},  // given, it hides the "paramset" option
};

// The token the answers are asked of: its slot, user PIN and GOST key.
constexpr int kTokenSlot = 3;
constexpr const char* kUserPin = "12345678";
constexpr const char* kKeyId = "01";

// The id of the page function of the call that answer() queues after the one it asks about.
constexpr uint64_t kLaterCall = 9;

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path sourceDir() {
    const char* dir = std::getenv("TV_SOURCE_DIR");
    return dir != nullptr ? dir : TV_PAGE_API_SOURCE_DIR;
}

std::set<std::string> sourceLiterals() {
    const std::regex literal("\"([A-Za-z][A-Za-z0-9]*)\"");
    std::set<std::string> names;
    for (const char* folder : kSourceFolders) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(sourceDir() / folder)) {
            const std::string path = entry.path().string();
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h") ||
                path.find("/tests/") != std::string::npos ||
                path.find("/fuzz/") != std::string::npos) {
                continue;
            }
            const std::string text = readText(entry.path());
            for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) {
                names.insert((*it)[1]);
            }
        }
    }
    return names;
}

// One plug-in's page object, made as a browser makes it.
struct PlugIn {
    std::string name;
    std::shared_ptr<FB::PluginCore> core;
    FB::JSAPIPtr api;
    size_t callbacks;  // npQuorvex's methods take a success and an error function more
};

class PageApiReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            s_reference = std::make_unique<pageapi::Reference>(
                pageapi::readReference(readText(sourceDir() / "docs" / "page-api.md")));
        } catch (const std::exception& e) {
            s_readError = std::string("docs/page-api.md: ") + e.what();
        }
        // The plug-ins' start-up over the software token, whose slots hold no token.
        s_dir = testing_support::makeTestFolder("page-api-reference");
        setenv("TV_SOFTTOKEN_DIR", (s_dir + "/tokens").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_dir + "/config").c_str(), 1);
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        // The "ROOT" store holds one test CA and nothing of the system's.
        setenv("TV_SYSTEM_CA_DIR", "", 1);
        const std::filesystem::path store = s_dir + "/config/tavinel/cert-stores/ROOT";
        std::filesystem::create_directories(store);
        std::filesystem::copy_file(sourceDir() / "tests/support/data/gost-ca.pem",
                                   store / "gost-ca.pem");
        const std::string slot = " --slot " + std::to_string(kTokenSlot);
        const std::string made = std::string(TV_SOFTTOKEN_UTIL " create") + slot +
                                 " --label T --so-pin 87654321 --pin " + kUserPin +
                                 " >/dev/null && " TV_SOFTTOKEN_UTIL " gen-gost" + slot +
                                 " --pin " + kUserPin + " --type 2012-256 --id " + kKeyId +
                                 " --label sign --cert me >/dev/null";
        ASSERT_EQ(std::system(made.c_str()), 0) << made;
        startCryptoSingletons(s_dir);
        ASSERT_NE(processCrypto(), nullptr);
        s_host = std::make_shared<FB::BrowserHost>();
        s_plugIns.push_back({"npTavinelPlugin", std::make_shared<::Quorvex>(), nullptr, 0});
        s_plugIns.push_back({"npQuorvex", std::make_shared<plugin1::Quorvex>(), nullptr, 2});
        for (PlugIn& plugIn : s_plugIns) {
            plugIn.core->SetHost(s_host);
            plugIn.api = plugIn.core->getRootJSAPI();
        }
    }

    static void TearDownTestSuite() {
        for (PlugIn& plugIn : s_plugIns) {
            plugIn.core->shutdown();
        }
        s_plugIns.clear();
        if (s_host) {
            s_host->shutdown();
        }
        s_host.reset();
        releaseCryptoSingletons();
        std::filesystem::remove_all(s_dir);
        s_reference.reset();
    }

    void SetUp() override { ASSERT_TRUE(s_reference) << s_readError; }

    static const pageapi::Reference& reference() { return *s_reference; }

    // How a call ended, once settled: "resolved", "rejected <text>" or "thrown <text>".
    static std::string call(const PlugIn& plugIn, const std::string& method, const json& args) {
        FB::VariantList values;
        for (const json& value : args) {
            values.push_back(
                FB::entry::fromJson(value, s_host, [](uint64_t) { return FB::JSObjectPtr(); }));
        }
        const auto made = FB::ScriptCall::invoke(plugIn.api, method, values);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (made->state() == FB::ScriptCall::State::pending &&
               std::chrono::steady_clock::now() < deadline) {
            s_host->pumpEvents(std::chrono::milliseconds(20));
        }
        switch (made->state()) {
            case FB::ScriptCall::State::resolved:
                return "resolved";
            case FB::ScriptCall::State::rejected:
                return "rejected " + made->message();
            case FB::ScriptCall::State::thrown:
                return "thrown " + made->message();
            case FB::ScriptCall::State::pending:
                break;
        }
        return "pending";
    }

    // A call and what the page learns of it: "resolved <value>", "rejected <text>" or
    // "thrown <text>"; with `functions`, npQuorvex's callback form, then each call of the two
    // functions, " then success <arguments>" or " then error <arguments>": all that are heard
    // by the time a later call queued on the same worker has answered.
    static std::string answer(const PlugIn& plugIn, const std::string& method, json args,
                              bool functions = false) {
        const auto heard = std::make_shared<std::vector<std::string>>();
        const auto ended = std::make_shared<bool>(false);
        const FB::entry::FunctionMaker makeFunction = [heard,
                                                       ended](uint64_t id) -> FB::JSObjectPtr {
            return FB1::ScriptFunction::make(
                s_host, [heard, ended, id](const FB::VariantList& values) {
                    if (id == kLaterCall) {
                        *ended = true;
                        return;
                    }
                    json list = json::array();
                    for (const FB::variant& value : values) {
                        list.push_back(FB::entry::toJson(value));
                    }
                    heard->push_back((id == 1 ? "success " : "error ") + list.dump());
                });
        };
        const auto invoke = [&makeFunction](const PlugIn& to, const std::string& name,
                                            const json& list) {
            FB::VariantList values;
            for (const json& value : list) {
                values.push_back(FB::entry::fromJson(value, s_host, makeFunction));
            }
            return FB::ScriptCall::invoke(to.api, name, values);
        };
        const auto pumpWhile = [](const std::function<bool()>& waiting) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (waiting() && std::chrono::steady_clock::now() < deadline) {
                s_host->pumpEvents(std::chrono::milliseconds(20));
            }
        };
        if (functions) {
            args.push_back({{"$function", 1u}});
            args.push_back({{"$function", 2u}});
        }
        const auto made = invoke(plugIn, method, args);
        pumpWhile([&made] { return made->state() == FB::ScriptCall::State::pending; });
        if (functions) {
            // The worker runs its calls in order, and their functions are called in that order.
            const json later = {"", {{"$function", kLaterCall}}, {{"$function", kLaterCall}}};
            invoke(plugIn, "parseCertificateFromString", later);
            pumpWhile([&ended] { return !*ended; });
        }
        std::string told;
        switch (made->state()) {
            case FB::ScriptCall::State::resolved:
                told = "resolved " + FB::entry::toJson(made->value()).dump();
                break;
            case FB::ScriptCall::State::rejected:
                told = "rejected " + made->message();
                break;
            case FB::ScriptCall::State::thrown:
                told = "thrown " + made->message();
                break;
            case FB::ScriptCall::State::pending:
                told = "pending";
                break;
        }
        for (const std::string& call : *heard) {
            told += " then " + call;
        }
        return told;
    }

    // A value of the argument's type that the method's wrapper converts.
    static json placeholder(const std::string& method, const Argument& argument) {
        const auto given = kArgumentValues.find({method, argument.name});
        if (given != kArgumentValues.end()) {
            return given->second;
        }
        const std::string type = argument.type.substr(0, argument.type.find('|'));
        if (type == "number") {
            return 0;
        }
        if (type == "boolean") {
            return false;
        }
        if (type == "object") {
            const auto needed = kContainerValues.find({method, argument.name});
            return needed != kContainerValues.end() ? needed->second : json::object();
        }
        if (type == "array") {
            return json::array();
        }
        return "x";
    }

    static json placeholders(const std::string& method, size_t count) {
        const std::vector<Argument>& arguments = reference().methods.at(method).arguments;
        json args = json::array();
        for (size_t i = 0; i < count && i < arguments.size(); ++i) {
            args.push_back(placeholder(method, arguments[i]));
        }
        return args;
    }

    static inline std::string s_dir;
    static inline std::unique_ptr<pageapi::Reference> s_reference;
    static inline std::string s_readError;
    static inline std::shared_ptr<FB::BrowserHost> s_host;
    static inline std::vector<PlugIn> s_plugIns;
};

TEST_F(PageApiReference, DocumentsTheMethodsOfBothObjects) {
    std::set<std::string> documented;
    for (const auto& [name, method] : reference().methods) {
        documented.insert(name);
    }
    EXPECT_EQ(documented.size(), 48u);
    for (const PlugIn& plugIn : s_plugIns) {
        const auto object = std::dynamic_pointer_cast<FB::JSAPIAuto>(plugIn.api);
        ASSERT_TRUE(object);
        std::set<std::string> methods;
        for (const std::string& name : object->getMemberNames()) {
            if (object->HasMethod(name) && kPlatformMembers.count(name) == 0) {
                methods.insert(name);
            }
        }
        EXPECT_EQ(methods, documented) << plugIn.name;
    }
}

TEST_F(PageApiReference, DocumentsEachMethodsArguments) {
    for (const PlugIn& plugIn : s_plugIns) {
        for (const auto& [name, method] : reference().methods) {
            const size_t count = method.arguments.size();
            // One argument more than the method takes (npQuorvex: after its two functions).
            json tooMany = placeholders(name, count);
            for (size_t i = 0; i <= plugIn.callbacks; ++i) {
                tooMany.push_back(i < plugIn.callbacks ? json() : json(0));
            }
            EXPECT_EQ(call(plugIn, name, tooMany), "thrown Too many arguments, expected " +
                                                       std::to_string(count + plugIn.callbacks) +
                                                       ".")
                << plugIn.name << " " << name;
            // The arguments before each one: a required one is missing then.
            for (size_t i = 0; i < count; ++i) {
                const std::string missing =
                    "thrown Error: Argument " + std::to_string(i + 1) + " is not optional.";
                const std::string ended = call(plugIn, name, placeholders(name, i));
                if (method.arguments[i].optional) {
                    EXPECT_NE(ended, missing)
                        << plugIn.name << " " << name << " argument " << i + 1;
                } else {
                    EXPECT_EQ(ended, missing)
                        << plugIn.name << " " << name << " argument " << i + 1;
                }
            }
        }
    }
}

TEST_F(PageApiReference, DocumentsTheConstantsAndErrorCodes) {
    EXPECT_EQ(reference().constants.size(), 87u);
    EXPECT_EQ(reference().errorCodes.size(), 188u);
    // The platform's two properties show beside the codes, as the reference says.
    EXPECT_NE(readText(sourceDir() / "docs" / "page-api.md")
                  .find("beside the scripting layer's own `valid` and `value` (190 properties in "
                        "all)"),
              std::string::npos);
    for (const PlugIn& plugIn : s_plugIns) {
        const auto object = std::dynamic_pointer_cast<FB::JSAPIAuto>(plugIn.api);
        ASSERT_TRUE(object);
        std::map<std::string, long> constants;
        for (const std::string& name : object->getMemberNames()) {
            if (!object->HasMethod(name) && kPlatformMembers.count(name) == 0) {
                constants[name] = object->getAttribute(name).convert_cast<long>();
            }
        }
        EXPECT_EQ(constants, reference().constants) << plugIn.name;

        const auto read = FB::ScriptCall::get(plugIn.api, "errorCodes");
        const auto codes =
            std::dynamic_pointer_cast<FB::JSAPIAuto>(read->value().convert_cast<FB::JSAPIPtr>());
        ASSERT_TRUE(codes) << plugIn.name;
        std::map<std::string, long> errorCodes;
        for (const std::string& name : codes->getMemberNames()) {
            if (!codes->HasMethod(name) && kPlatformMembers.count(name) == 0) {
                errorCodes[name] = codes->getAttribute(name).convert_cast<long>();
            }
        }
        EXPECT_EQ(errorCodes, reference().errorCodes) << plugIn.name;
        EXPECT_EQ(codes->getMemberNames().size() - errorCodes.size(), 5u)
            << plugIn.name << ": toString, getAttribute, setAttribute, value and valid";
    }
}

// Words of the reference, as they are read: line breaks and indents are single spaces.
std::string words(const std::string& text) {
    return std::regex_replace(text, std::regex(R"(\s+)"), " ");
}

// Whether text matches the pattern, in which '%' stands for any text.
bool like(const std::string& text, const std::string& pattern) {
    const size_t wild = pattern.find('%');
    if (wild == std::string::npos) {
        return text == pattern;
    }
    if (text.compare(0, wild, pattern, 0, wild) != 0) {
        return false;
    }
    const std::string rest = pattern.substr(wild + 1);
    for (size_t at = wild; at <= text.size(); ++at) {
        if (like(text.substr(at), rest)) {
            return true;
        }
    }
    return false;
}

// The answers the reference names for chosen calls, as each object gives them (npTavinelPlugin
// through its promise, npQuorvex in its callback form: what the call returned, then the function
// called), in this order on the token of slot 3; each row also names the reference's words that
// state the answer, in the method's section or, for the calling styles, anywhere.
TEST_F(PageApiReference, DocumentsTheAnswersItNames) {
    const int token = kTokenSlot;
    const json subject = json::array({{{"rdn", "CN"}, {"value", "me"}}});
    const json unknownName = json::array({{{"rdn", "noSuchName"}, {"value", "me"}}});
    const json hash = {{"hashAlgorithm", 2}};
    // The token's certificate, made with its key.
    answer(s_plugIns.at(0), "enumerateDevices", json::array());
    const std::string listed = answer(s_plugIns.at(0), "enumerateCertificates", {token, 1});
    ASSERT_EQ(listed.rfind("resolved [", 0), 0u) << listed;
    const json certificate = json::parse(listed.substr(std::string("resolved ").size())).at(0);
    const json namedType = {{"addSignTime", true}, {"eContentType", "pkcs7-data"}};
    // What npQuorvex's callback form returns at once for the methods whose result is a variant.
    const char* const undefinedAtOnce =
        "`undefined` for methods without a result and for `enumerateDevices`, `getDeviceInfo`, "
        "`getDeviceType`, `getKeyInfo`, `getJournal`, `getCertificateInfo` and "
        "`getBinaryFileInfo`";
    const struct {
        const char* name;
        const char* method;
        json args;
        const char* plugin2;
        const char* plugin1;
        bool anywhere;  // the words are the calling styles', not the method's
        const char* documented;
    } rows[] = {
        {"an empty PIN",
         "login",
         {token, ""},
         "rejected 16",
         R"(resolved null then error [16,"error:%:PKCS11 library::Invalid PIN length"])",
         true,
         "`PIN_LENGTH_INVALID` (16): `\"error:410000A2:PKCS11 library::Invalid PIN length\"`"},
        {"a login",
         "login",
         {token, kUserPin},
         "resolved null",
         "resolved null then success []",
         true,
         undefinedAtOnce},
        {"an unknown rdn",
         "createPkcs10",
         {token, kKeyId, unknownName, json::object(), hash},
         "rejected 183",
         R"(resolved "" then error [183,"error:%:unknown object name"])",
         false,
         "`UNKNOWN_OBJECT_NAME` (183) for an `rdn` OpenSSL does not know"},
        {"an unknown key usage",
         "createPkcs10",
         {token, kKeyId, subject, {{"keyUsage", {"noSuchUsage"}}}, hash},
         "rejected 1",
         R"(resolved "" then error [1,"error:%"])",
         false,
         "1 for an unknown key usage name"},
        {"no hashAlgorithm",
         "createPkcs10",
         {token, kKeyId, subject, json::object(), json::object()},
         "rejected Exception::defaultErrorCode()",
         R"(resolved "" then error [2,"Bad parameters"])",
         false,
         "options without `hashAlgorithm`: `\"Exception::defaultErrorCode()\"` from "
         "`npTavinelPlugin` (which reads that object in a later stage, as it reads nested "
         "objects), 2 from `npQuorvex`"},
        {"a content type by name",
         "sign",
         {token, certificate, "x", 0, namedType},
         "rejected 33",
         R"(resolved "" then error [33,"error:%"])",
         false,
         "`ASN1_ERROR` (33) for an `eContentType` that is not a dotted object identifier"},
        {"a serial number asked of a malformed handle",
         "getCertificateInfo",
         {token, "x", 0},
         "rejected 2",
         R"(resolved null then error [2,"Bad parameters"])",
         true,
         undefinedAtOnce},
        {"a missing binary file's flag",
         "getBinaryFileInfo",
         {token, "none", 0},
         "rejected 184",
         R"(resolved null then error [184,"Binary file was not found on device"])",
         true,
         undefinedAtOnce},
        {"a category no certificate has",
         "enumerateCertificates",
         {token, 7},
         "resolved []",
         "resolved [] then success [[]]",
         false,
         "Another category up to 4294967295 gives an empty array"},
        {"a negative category",
         "enumerateCertificates",
         {token, -1},
         "thrown Invalid argument conversion from int to unsigned long at index 2",
         "thrown Invalid argument conversion from int to unsigned long at index 2",
         false,
         "a negative number is refused at once, as for every number argument"},
        {"a null PIN",
         "changePin",
         {token, nullptr, nullptr, json::object()},
         "rejected 2",
         R"(resolved null then error [2,"Bad parameters"])",
         false,
         "`BAD_PARAMS` (2) when a PIN is `null` or `undefined`"},
        {"a left-out PIN",
         "changePin",
         {token, kUserPin},
         "thrown Error: Argument 4 is not optional.",
         "thrown Invalid argument conversion%",
         false,
         "`changePin(id)` and `changePin(id, pin)` are refused at once (`\"Error: Argument 4 is "
         "not optional.\"`; `npQuorvex` with its two functions, which then take the places of the "
         "missing arguments: `error(1, text)` of the failed conversion)"},
        {"a text that is no certificate",
         "parseCertificateFromString",
         {"x"},
         "rejected %",
         "resolved {} then error [%",
         true,
         "`{}` for an object"},
        {"a PIN saved",
         "savePin",
         {token},
         "resolved null",
         "resolved null then success []",
         false,
         "find the token logged in"},
        {"a PIN removed",
         "removePin",
         {token},
         "resolved true",
         "resolved false then success [true]",
         true,
         "`removePin` and `verify` thus return `false` while `success(true)` follows"},
    };
    const std::string page = words(readText(sourceDir() / "docs" / "page-api.md"));
    for (const auto& row : rows) {
        const std::string& section = row.anywhere ? page : reference().methods.at(row.method).text;
        EXPECT_NE(words(section).find(row.documented), std::string::npos)
            << row.name << ", " << row.method << ": " << row.documented;
    }
    for (const PlugIn& plugIn : s_plugIns) {
        const bool functions = plugIn.callbacks != 0;
        ASSERT_EQ(answer(plugIn, "enumerateDevices", json::array()).rfind("resolved", 0), 0u);
        for (const auto& row : rows) {
            const std::string expected = functions ? row.plugin1 : row.plugin2;
            const std::string given = answer(plugIn, row.method, row.args, functions);
            EXPECT_TRUE(like(given, expected))
                << plugIn.name << ", " << row.name << ": " << given << "\n expected " << expected;
        }
    }
}

// npQuorvex's callback form with the options left out, for every method whose options the
// reference calls optional or not read: the two functions follow the arguments before the
// options, and the call answers through exactly one of them, as it does with the options given.
TEST_F(PageApiReference, DocumentsWhichCallbackFormsLeaveTheOptionsOut) {
    std::set<std::string> leaving;
    for (const auto& [name, method] : reference().methods) {
        const std::vector<Argument>& arguments = method.arguments;
        if (!arguments.empty() && arguments.back().name == "options" &&
            (arguments.back().optional ||
             words(method.text).find("options are not read") != std::string::npos)) {
            leaving.insert(name);
        }
    }
    EXPECT_EQ(leaving.size(), 5u);
    // The calling styles name them.
    std::string named;
    for (const std::string& name : leaving) {
        named += (named.empty() ? "" : ", ") + ("`" + name + "`");
    }
    const std::string sentence = "may leave the options out before the two functions: " + named;
    EXPECT_NE(words(readText(sourceDir() / "docs" / "page-api.md")).find(sentence),
              std::string::npos)
        << sentence;

    const PlugIn& npQuorvex = s_plugIns.at(1);
    for (const std::string& name : leaving) {
        const size_t count = reference().methods.at(name).arguments.size();
        const std::string given = answer(npQuorvex, name, placeholders(name, count), true);
        const std::string leftOut = answer(npQuorvex, name, placeholders(name, count - 1), true);
        EXPECT_EQ(leftOut, given) << name;
        const size_t then = leftOut.find(" then ");
        EXPECT_TRUE(then != std::string::npos &&
                    leftOut.find(" then ", then + 1) == std::string::npos)
            << name << ": " << leftOut;
        EXPECT_TRUE(like(leftOut, "resolved % then success [%]") ||
                    like(leftOut, "resolved % then error [%,\"%\"]"))
            << name << ": " << leftOut;
    }
}

// Paths: "options.tspOptions.url", "subject[].rdn"; a part ending in "[]" is an array whose one
// element holds what follows.
std::vector<std::string> splitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '.')) {
        parts.push_back(part);
    }
    return parts;
}

std::string parentOf(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(0, dot);
}

class OptionProbe {
public:
    OptionProbe(const std::string& method, json baseline, const std::vector<Argument>& arguments)
        : m_method(method), m_baseline(std::move(baseline)), m_arguments(arguments) {}

    // The method's arguments with the container at `path` present (made from its needed values,
    // or empty) and `value` under each of `names` in it.
    json arguments(const std::string& path, const std::set<std::string>& names = {},
                   const json& value = json()) const {
        json args = m_baseline;
        const std::vector<std::string> parts = splitPath(path);
        json* at = nullptr;
        std::string reached;
        for (size_t i = 0; i < parts.size(); ++i) {
            const bool array =
                parts[i].size() > 2 && parts[i].compare(parts[i].size() - 2, 2, "[]") == 0;
            const std::string key = array ? parts[i].substr(0, parts[i].size() - 2) : parts[i];
            reached += (i == 0 ? "" : ".") + parts[i];
            json* slot = nullptr;
            if (i == 0) {
                slot = &args.at(indexOf(key));
            } else {
                slot = &(*at)[key];
            }
            if (array) {
                *slot = json::array({json::object()});
                slot = &(*slot)[0];
            } else if (!slot->is_object()) {
                *slot = json::object();
            }
            const auto needed = kContainerValues.find({m_method, reached});
            if (needed != kContainerValues.end()) {
                for (const auto& [key, given] : needed->second.items()) {
                    if (!slot->contains(key)) {
                        (*slot)[key] = given;
                    }
                }
            }
            at = slot;
        }
        for (const std::string& name : names) {
            (*at)[name] = value;
        }
        return args;
    }

private:
    size_t indexOf(const std::string& argument) const {
        for (size_t i = 0; i < m_arguments.size(); ++i) {
            if (m_arguments[i].name == argument) {
                return i;
            }
        }
        throw std::runtime_error(m_method + " has no argument " + argument);
    }

    std::string m_method;
    json m_baseline;
    std::vector<Argument> m_arguments;
};

// The names of `names` that the method reads in the container: set to `value` together, they
// end the call as the baseline does when none is read; a set that changes the ending is split
// until the names that change it alone are found.
std::set<std::string> namesRead(const std::function<std::string(const json&)>& call,
                                const OptionProbe& probe, const std::string& container,
                                const std::set<std::string>& names, const json& value,
                                const std::string& baseline) {
    if (names.empty() || call(probe.arguments(container, names, value)) == baseline) {
        return {};
    }
    if (names.size() == 1) {
        return names;
    }
    std::set<std::string> first;
    std::set<std::string> second;
    for (const std::string& name : names) {
        (first.size() < names.size() / 2 ? first : second).insert(name);
    }
    std::set<std::string> read = namesRead(call, probe, container, first, value, baseline);
    const std::set<std::string> more = namesRead(call, probe, container, second, value, baseline);
    read.insert(more.begin(), more.end());
    return read;
}

TEST_F(PageApiReference, DocumentsEveryOptionEachMethodReads) {
    std::set<std::string> candidates = sourceLiterals();
    for (const auto& [name, method] : reference().methods) {
        for (const std::string& path : method.options) {
            const std::string last = splitPath(path).back();
            candidates.insert(last.substr(0, last.find('[')));
        }
    }
    // A value no scalar reader converts, and one no object or list reader converts.
    const json probes[] = {json::object(), json(7)};

    for (const PlugIn& plugIn : s_plugIns) {
        for (const auto& [name, method] : reference().methods) {
            // The containers to search: each argument that is an object, and each documented
            // option that has documented options below it.
            std::set<std::string> containers;
            for (const Argument& argument : method.arguments) {
                if (argument.type.find("object") != std::string::npos) {
                    containers.insert(argument.name);
                }
            }
            for (const std::string& path : method.options) {
                containers.insert(parentOf(path));
            }
            const OptionProbe probe(name, placeholders(name, method.arguments.size()),
                                    method.arguments);
            const auto calling = [&plugIn, method = name](const json& args) {
                return call(plugIn, method, args);
            };
            for (const std::string& container : containers) {
                std::set<std::string> documented;
                for (const std::string& path : method.options) {
                    if (parentOf(path) == container) {
                        const std::string last = splitPath(path).back();
                        documented.insert(last.substr(0, last.find('[')));
                    }
                }
                const std::string baseline = calling(probe.arguments(container));
                ASSERT_EQ(baseline.find("Exception::defaultErrorCode()"), std::string::npos)
                    << plugIn.name << " " << name << " " << container << ": " << baseline;
                // Each documented name alone; the other candidates in halving sets.
                std::set<std::string> read;
                std::set<std::string> others = candidates;
                for (const std::string& option : documented) {
                    others.erase(option);
                    for (const json& value : probes) {
                        if (!namesRead(calling, probe, container, {option}, value, baseline)
                                 .empty()) {
                            read.insert(option);
                            break;
                        }
                    }
                }
                for (const json& value : probes) {
                    const std::set<std::string> found =
                        namesRead(calling, probe, container, others, value, baseline);
                    read.insert(found.begin(), found.end());
                }
                EXPECT_EQ(read, documented)
                    << plugIn.name << " " << name << ": the options read under `" << container
                    << "` (left) and those documented (right)";
            }
        }
    }
}

}  // namespace
