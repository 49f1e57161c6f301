// libnpTavinelPlugin.so as a page reaches it through the browser route: dlopen, the C entry and
// JSON values, over the software token as the maker's module. pkcs11-tool and openssl judge what
// the token holds afterwards; start-up is checked for one context per process, a module that is
// missing and then present, and the PIN cache's lock held by flock(1).
#include "tvplugin.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Used both when creating the token and as the administrator PIN in changePin and formatToken.
constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "12345678";
constexpr const char* kLabel = "Plugin test";

struct Entry {
    // Typed from the declarations in tvplugin.h, so a changed signature fails to compile here.
    decltype(&tvplugin_create) create;
    decltype(&tvplugin_invoke) invoke;
    decltype(&tvplugin_pump) pump;
    decltype(&tvplugin_release) release;
    decltype(&tvplugin_free) free;
};

template <typename F>
F symbol(void* library, const char* name) {
    // EXPECT rather than ASSERT, so every missing symbol is reported, not just the first.
    void* found = dlsym(library, name);
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<F>(found);
}

// Output and exit status of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
    std::string out;
    // 2>&1 folds stderr into the output that failure messages print.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return {-1, out};
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    const int status = pclose(pipe);
    // -1 when popen failed or the command did not exit normally. Otherwise it is the command's
    // exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// What the page's promise of one call ended with, and what reached the page's console.
struct Settled {
    // Keyed by call id. A second settle for the same id overwrites the first.
    std::map<uint64_t, std::string> results;
    std::vector<std::string> console;
};

void onSettle(void* context, uint64_t callId, int rejected, const char* json) {
    // context is the &m_settled that create passes in its callbacks, so the results go to the
    // fixture of the running test.
    static_cast<Settled*>(context)->results[callId] =
        std::string(rejected ? "rejected " : "resolved ") + json;
}

void onConsole(void* context, const char* level, const char* text) {
    static_cast<Settled*>(context)->console.push_back(std::string(level) + ": " + text);
}

class NpTavinelPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // RTLD_NOW resolves every symbol at load, so a broken library fails here. RTLD_LOCAL keeps
        // its symbols out of the global namespace.
        s_library = dlopen(NPTAVINELPLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_library, nullptr) << dlerror();
        s_entry = Entry{symbol<decltype(&tvplugin_create)>(s_library, "tvplugin_create"),
                        symbol<decltype(&tvplugin_invoke)>(s_library, "tvplugin_invoke"),
                        symbol<decltype(&tvplugin_pump)>(s_library, "tvplugin_pump"),
                        symbol<decltype(&tvplugin_release)>(s_library, "tvplugin_release"),
                        symbol<decltype(&tvplugin_free)>(s_library, "tvplugin_free")};
    }

    void SetUp() override {
        const char* base = getenv("TV_TEST_TMP");
        // mkdtemp replaces XXXXXX inside the string itself, which is why the buffer passed is the
        // mutable std::string data.
        std::string pattern = std::string(base ? base : "/tmp") + "/nptavinel-XXXXXX";
        // mkdtemp does not create parent folders, so the base folder is made first.
        shell("mkdir -p '" + std::string(base ? base : "/tmp") + "'");
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        m_dir = pattern;
        // Set before the token and the instance are made, so the soft token, the tools and the
        // library all use this test's folder.
        setenv("TV_SOFTTOKEN_DIR", (m_dir + "/tokens").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_dir + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (m_dir + "/state").c_str(), 1);
        setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
        createToken(0, kLabel);
        m_instance = create();
        ASSERT_NE(m_instance, nullptr);
    }

    void TearDown() override {
        // Releases both instances; m_other stays null unless a test made a second one.
        for (tvplugin_instance* instance : {m_instance, m_other}) {
            if (instance != nullptr) {
                s_entry.release(instance);
            }
        }
        shell("rm -rf '" + m_dir + "'");
    }

    tvplugin_instance* create() {
        // m_settled is the context for both callbacks, so settles and console lines land in this
        // fixture.
        const tvplugin_callbacks callbacks{&m_settled, nullptr, &onSettle, nullptr, &onConsole};
        char* error = nullptr;
        tvplugin_instance* made = s_entry.create("application/x-tavinel", &callbacks, &error);
        EXPECT_NE(made, nullptr) << (error ? error : "");
        s_entry.free(error);
        return made;
    }

    void createToken(int slot, const std::string& label) {
        const auto made = util("create --slot " + std::to_string(slot) + " --label '" + label +
                               "' --so-pin " + kSoPin + " --pin " + kUserPin);
        ASSERT_EQ(made.first, 0) << made.second;
    }

    std::pair<int, std::string> util(const std::string& args) {
        return shell(std::string(TV_SOFTTOKEN_UTIL) + " " + args);
    }
    std::pair<int, std::string> tool(const std::string& args) {
        return shell("pkcs11-tool --module " + std::string(TV_SOFTTOKEN_MODULE) + " " + args);
    }

    // "resolved <result array>", "rejected <message>" or "thrown <message>", waiting for a
    // promise that settles later.
    std::string call(const char* method, const std::string& args,
                     tvplugin_instance* instance = nullptr) {
        instance = instance ? instance : m_instance;
        // Ids start at 1 and never repeat within a test, so results can be found by id.
        const uint64_t id = ++m_nextId;
        char* text = nullptr;
        const int status = s_entry.invoke(instance, id, method, args.c_str(), &text);
        const std::string out = text ? text : "";
        s_entry.free(text);
        switch (status) {
            // OK and REJECTED are synchronous: the JSON comes back in text, with no promise to
            // wait for.
            case TVPLUGIN_OK:
                return "resolved " + out;
            case TVPLUGIN_REJECTED:
                return "rejected " + out;
            case TVPLUGIN_PENDING:
                // A pending call is pumped in 10 ms turns, at most 3000 times, about 30 s. "never
                // settled" is returned if no settle arrived.
                for (int i = 0; i < 3000 && m_settled.results.count(id) == 0; ++i) {
                    s_entry.pump(instance, 10);
                }
                return m_settled.results.count(id) ? m_settled.results[id] : "never settled";
            default:
                // Any other status means the call was refused on the calling thread.
                return "thrown " + out;
        }
    }
    // The text of a resolved string result.
    std::string text(const char* method, const std::string& args) {
        const std::string result = call(method, args);
        const std::string prefix = "resolved [\"";
        EXPECT_EQ(result.rfind(prefix, 0), 0u) << method << ": " << result;
        if (result.rfind(prefix, 0) != 0) {
            return std::string();
        }
        // Strips `resolved ["` and the closing `"]`. For example, `resolved ["a1:b2"]` gives
        // a1:b2. JSON escapes are left as they are.
        return result.substr(prefix.size(), result.size() - prefix.size() - 2);
    }

    // As a page does: find the devices first, then log in.
    void findDevices() { ASSERT_EQ(call("enumerateDevices", "[]"), "resolved [[0]]"); }
    void login() {
        findDevices();
        ASSERT_EQ(call("login", "[0,\"" + std::string(kUserPin) + "\"]"), "resolved []");
    }

    static void* s_library;
    static Entry s_entry;
    std::string m_dir;
    Settled m_settled;
    uint64_t m_nextId = 0;
    tvplugin_instance* m_instance = nullptr;
    tvplugin_instance* m_other = nullptr;
};

void* NpTavinelPluginTest::s_library = nullptr;
Entry NpTavinelPluginTest::s_entry{};

TEST_F(NpTavinelPluginTest, DeviceIdsAreTheModulesSlotIds) {
    // A second token in slot 2, so the ids can be checked against pkcs11-tool and not against 0
    // and 1.
    createToken(2, "Second");
    const auto listed = tool("-L");
    ASSERT_EQ(listed.first, 0) << listed.second;
    // Slots that hold a token, as pkcs11-tool lists them.
    std::vector<std::string> slots;
    // Matches only slot lines followed by a token label line, so empty slots are skipped. The hex
    // slot id is parsed base 16 and printed in decimal.
    const std::regex slotLine(R"(Slot \d+ \(0x([0-9a-f]+)\):[^\n]*\n\s+token label)");
    for (std::sregex_iterator it(listed.second.begin(), listed.second.end(), slotLine), end;
         it != end; ++it) {
        slots.push_back(std::to_string(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    ASSERT_EQ(slots.size(), 2u) << listed.second;
    EXPECT_EQ(call("enumerateDevices", "[]"), "resolved [[" + slots[0] + "," + slots[1] + "]]");
    EXPECT_EQ(call("enumerateDevices", "[{\"mode\":1}]"),
              "resolved [[" + slots[0] + "," + slots[1] + "]]");
    // The only mode outside the cases above here; it is expected to be rejected with "2".
    EXPECT_EQ(call("enumerateDevices", "[{\"mode\":3}]"), "rejected \"2\"");
}

TEST_F(NpTavinelPluginTest, WrongPinIsRefusedAndChangedPinOpensTheToken) {
    findDevices();
    EXPECT_EQ(call("login", "[0,\"00000000\"]"), "rejected \"17\"");
    EXPECT_EQ(call("changePin", std::string("[0,\"") + kUserPin + "\",\"11223344\",{}]"),
              "resolved []");
    // pkcs11-tool's exit code shows which PIN now opens the token: the new one works and the old
    // one fails.
    EXPECT_EQ(tool("--login --pin 11223344 -O").first, 0);
    EXPECT_NE(tool(std::string("--login --pin ") + kUserPin + " -O").first, 0);
    // With the administrator PIN the user PIN is set anew.
    EXPECT_EQ(call("changePin",
                   std::string("[0,\"") + kSoPin + "\",\"55667788\",{\"useAdminPin\":true}]"),
              "resolved []");
    EXPECT_EQ(tool("--login --pin 55667788 -O").first, 0);
}

// A PIN the page leaves out (null or missing) is refused before anything reaches the token, so
// no retry is spent on it.
TEST_F(NpTavinelPluginTest, AnAbsentPinIsRefusedWithoutSpendingARetry) {
    findDevices();
    for (const char* args : {"[0,null,\"11112222\",{}]", "[0,\"12345678\",null,{}]",
                             "[0,null,null,{}]", "[0,null,\"11112222\",{\"useAdminPin\":true}]",
                             "[0,\"87654321\",null,{\"useAdminPin\":true}]"}) {
        // Every form of a missing PIN, for both user and administrator, gets "2".
        EXPECT_EQ(call("changePin", args), "rejected \"2\"") << args;
    }
    // Kind 12 still reads 10, the same as DeviceInformationKinds, and pkcs11-tool reports no low
    // count, so no try was spent.
    EXPECT_EQ(call("getDeviceInfo", "[0,12]"), "resolved [10]");
    const auto info = tool("-T");
    EXPECT_EQ(info.second.find("count low"), std::string::npos) << info.second;
    EXPECT_EQ(tool(std::string("--login --pin ") + kUserPin + " -O").first, 0);
}

// PINs the token cannot take never reach it: an empty first PIN of changePin is refused like an
// absent one; an empty PIN or one outside the token's advertised lengths (6 to 32 here) with the
// token's own "PIN length" code. Neither PIN's tries are used up.
TEST_F(NpTavinelPluginTest, EmptyAndOutOfRangePinsCostNoRetry) {
    findDevices();
    // 33 characters, one more than the upper bound of 32 named above.
    const std::string tooLong(33, '1');
    const struct {
        const char* method;
        std::string args;
        const char* outcome;
    } rows[] = {
        {"login", "[0,\"\"]", "rejected \"16\""},
        {"login", "[0,\"12345\"]", "rejected \"16\""},
        {"login", "[0,\"" + tooLong + "\"]", "rejected \"16\""},
        {"changePin", "[0,\"\",\"11112222\",{}]", "rejected \"2\""},
        {"changePin", "[0,\"\",\"11112222\",{\"useAdminPin\":true}]", "rejected \"2\""},
        {"changePin", "[0,\"1\",\"11112222\",{}]", "rejected \"16\""},
        {"changePin", "[0,\"00000000\",\"\",{}]", "rejected \"16\""},
        {"changePin", "[0,\"00000000\",\"" + tooLong + "\",{}]", "rejected \"16\""},
        {"changePin", "[0,\"00000000\",\"1\",{\"useAdminPin\":true}]", "rejected \"16\""},
        {"unblockUserPin", "[0,\"\"]", "rejected \"16\""},
    };
    for (const auto& row : rows) {
        // Each row is run in turn against the same token; the checks after the loop show none of
        // them cost a try.
        EXPECT_EQ(call(row.method, row.args), row.outcome) << row.method << row.args;
    }
    EXPECT_EQ(call("getDeviceInfo", "[0,12]"), "resolved [10]");
    const auto info = tool("-T");
    EXPECT_EQ(info.second.find("count low"), std::string::npos) << info.second;
    EXPECT_EQ(tool(std::string("--login --pin ") + kUserPin + " -O").first, 0);
}

TEST_F(NpTavinelPluginTest, DeviceInformationKinds) {
    login();
    // Kind, then the shape of the page's value (or the exact value).
    const std::vector<std::pair<int, std::string>> kinds = {
        {0, R"(resolved \[\d+\])"},
        {1, R"(resolved \[true\])"},
        {2, R"(resolved \[false\])"},
        {3, R"(resolved \["Plugin test"\])"},
        {4, R"(resolved \["[^"]*"\])"},
        {5, R"(resolved \["\d{10,}"\])"},
        {6, R"(resolved \["[^"]*"\])"},
        {7, R"(resolved \[\[(1)?(,?16)?\]\])"},
        {8,
         R"(resolved \[\{"bio":\d+,"confirmation":(true|false),"customPin":(true|false),"externalAuth":(true|false),"flashDrive":(true|false),"interfaces":\[[\d,]*\],"journal":(true|false),"pin2":false,"rtc":(true|false),"sm":(true|false),"smType":\d+,"vendorModelName":(true|false),"visualization":false\}\])"},
        {9, R"(resolved \[\d+\])"},
        {10, R"(resolved \[\[[1248,]*\]\])"},
        {11,
         R"(resolved \[\{"cipher":\{"hardware":\[[\d,]*\],"software":\[[\d,]*\]\},"hash":\{"hardware":\[[\d,]*\],"software":\[[\d,]*\]\},"keyExchange":\{"hardware":\[[\d,]*\],"software":\[[\d,]*\]\},"sign":\{"hardware":\[[\d,]*\],"software":\[[\d,]*\]\}\}\])"},
        {12, R"(resolved \[\d+\])"},
        {13,
         R"(resolved \[\{"canAdminChangeUserPin":(true|false),"canUserChangeUserPin":(true|false),"isAdminPinDefault":(true|false),"isPinCached":false,"isPinDefault":(true|false),"retriesLeft":\d+\}\])"},
        {14, R"(resolved \[(true|false)\])"},
        {15, R"(resolved \[\d+\])"},
        {16, R"(resolved \["[^"]*"\])"},
        {17, R"(rejected "2")"},
        {100, R"(rejected "2")"},
    };
    for (const auto& kind : kinds) {
        // regex_match must match the whole result, so extra fields or values fail the kind.
        const std::string result = call("getDeviceInfo", "[0," + std::to_string(kind.first) + "]");
        EXPECT_TRUE(std::regex_match(result, std::regex(kind.second)))
            << "kind " << kind.first << ": " << result;
    }
    EXPECT_EQ(call("getDeviceLabel", "[0]"), "resolved [\"Plugin test\"]");
    // Compared against the raw results of getDeviceInfo, so the shortcut members must give exactly
    // what the kinds give.
    EXPECT_EQ(call("getDeviceType", "[0]"), call("getDeviceInfo", "[0,0]"));
    EXPECT_EQ(call("getDeviceModel", "[0]"), call("getDeviceInfo", "[0,4]"));
    // The retries counter is the token's.
    EXPECT_EQ(call("getDeviceInfo", "[0,12]"), "resolved [10]");
    EXPECT_EQ(call("getDeviceLabel", "[7]"), "rejected \"3\"");
}

TEST_F(NpTavinelPluginTest, GeneratedKeyPairsAreOnTheToken) {
    login();
    const std::string rsa =
        text("generateKeyPair",
             "[0,null,\"m\",{\"publicKeyAlgorithm\":8,\"keySpec\":1,\"id\":\"a1:b2\"}]");
    EXPECT_EQ(rsa, "a1:b2");
    const std::string gost =
        text("generateKeyPair", "[0,null,\"m\",{\"publicKeyAlgorithm\":2,\"keySpec\":0}]");
    ASSERT_FALSE(gost.empty());
    const auto objects = tool(std::string("--login --pin ") + kUserPin + " -O");
    ASSERT_EQ(objects.first, 0) << objects.second;
    const auto plainId = [](std::string id) {
        // pkcs11-tool prints ids without colons, so "a1:b2" is searched for as "a1b2".
        id.erase(std::remove(id.begin(), id.end(), ':'), id.end());
        return id;
    };
    EXPECT_NE(objects.second.find("RSA 2048 bits"), std::string::npos) << objects.second;
    EXPECT_NE(objects.second.find("ID:         " + plainId(rsa)), std::string::npos)
        << objects.second;
    EXPECT_NE(objects.second.find("ID:         " + plainId(gost)), std::string::npos)
        << objects.second;
    EXPECT_EQ(call("getKeyInfo", "[0,\"a1:b2\",1]"), "resolved [16384]");
    EXPECT_EQ(call("getKeyInfo", "[0,\"" + gost + "\",1]"), "resolved [2]");
    // Kind 0 is refused for the GOST key, while kind 1 answers for both keys.
    EXPECT_EQ(call("getKeyInfo", "[0,\"" + gost + "\",0]"), "rejected \"2\"");
    const std::string keys = call("enumerateKeys", "[0,\"m\"]");
    EXPECT_NE(keys.find("\"a1:b2\""), std::string::npos) << keys;
    EXPECT_NE(keys.find("\"" + gost + "\""), std::string::npos) << keys;

    // Refused on the calling thread, before any device call.
    for (const char* options :
         {"{\"publicKeyAlgorithm\":3}", "{\"keyType\":2}", "{\"keySpec\":2}", "{\"needPin\":true}",
          "{\"id\":\"not hex\"}", "{\"privateKeyUsagePeriod\":\"x\"}"}) {
        // Each bad option alone makes generateKeyPair throw before any device call.
        EXPECT_EQ(call("generateKeyPair", std::string("[0,null,\"m\",") + options + "]"),
                  "thrown \"Bad parameters\"")
            << options;
    }
    EXPECT_EQ(call("deleteKeyPair", "[0,\"a1:b2\"]"), "resolved []");
    // After the delete, the object listing no longer holds the id.
    EXPECT_EQ(
        tool(std::string("--login --pin ") + kUserPin + " -O").second.find("ID:         a1b2"),
        std::string::npos);
}

TEST_F(NpTavinelPluginTest, KeyPairWithoutKeySpecWarnsOnThePagesConsole) {
    login();
    EXPECT_FALSE(text("generateKeyPair", "[0,null,\"m\",{\"keySpec\":0}]").empty());
    EXPECT_FALSE(text("generateKeyPair", "[0,null,\"m\",{}]").empty());
    // The warning is written after the key pair was made; it reaches the page in a later pump.
    for (int i = 0; i < 300 && m_settled.console.empty(); ++i) {
        s_entry.pump(m_instance, 10);
    }
    const std::vector<std::string> expected = {
        "warn: Tavinel Plugin: generateKeyPair() function has been called without passing "
        "option \"keySpec\". If you are a user, please report the error to "
        "support@morvik.example. If you are a developer, please refer to "
        "https://docs.morvik.example/tavinel-plugin/generateKeyPair for \"keySpec\" values "
        "specification."};
    // A single entry, although two key pairs were made above.
    EXPECT_EQ(m_settled.console, expected);
}

TEST_F(NpTavinelPluginTest, ImportedCertificateHandleIsItsSha1Fingerprint) {
    const std::string key = m_dir + "/key.pem";
    const std::string cert = m_dir + "/cert.pem";
    ASSERT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" +
                    cert + "' -subj /CN=Plugin -days 30")
                  .first,
              0);
    const auto fingerprint = shell("openssl x509 -noout -fingerprint -sha1 -in '" + cert + "'");
    ASSERT_EQ(fingerprint.first, 0);
    // Takes the fingerprint after '=', drops the newline, and lowers the case. The colons are
    // kept, matching the handle importCertificate returns.
    std::string expected = fingerprint.second.substr(fingerprint.second.find('=') + 1);
    expected.erase(expected.find_last_not_of("\n") + 1);
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return std::tolower(c); });

    std::ifstream in(cert);
    std::stringstream pem;
    pem << in.rdbuf();
    std::string escaped;
    // PEM holds no quotes or backslashes, so escaping newlines is enough to put it in a JSON
    // string.
    for (const char c : pem.str()) {
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    // A user certificate goes with its key on the token.
    const auto imported = util("import-key --slot 0 --pin " + std::string(kUserPin) + " --file '" +
                               key + "' --id 0c");
    ASSERT_EQ(imported.first, 0) << imported.second;
    login();
    EXPECT_EQ(text("importCertificate", "[0,\"" + escaped + "\",1]"), expected);
    EXPECT_EQ(call("getKeyByCertificate", "[0,\"" + expected + "\"]"), "resolved [\"0c\"]");
    EXPECT_EQ(call("enumerateCertificates", "[0,1]"), "resolved [[\"" + expected + "\"]]");
    // Kind 1 of getCertificateInfo is refused for this certificate.
    EXPECT_EQ(call("getCertificateInfo", "[0,\"" + expected + "\",1]"), "rejected \"2\"");
    const std::string fields = call("parseCertificate", "[0,\"" + expected + "\"]");
    EXPECT_NE(fields.find("\"subject\":[{\"rdn\":\"commonName\",\"value\":\"Plugin\"}]"),
              std::string::npos)
        << fields;
    const auto objects = tool("-O --type cert");
    EXPECT_NE(objects.second.find("Certificate Object"), std::string::npos) << objects.second;
}

TEST_F(NpTavinelPluginTest, BinaryFilesRoundTrip) {
    login();
    // "hello\0world\xff" in Base64.
    const std::string contents = "aGVsbG8Ad29ybGT/";
    EXPECT_EQ(text("createBinaryFile", "[0,\"notes\",\"" + contents + "\",false]"), "notes");
    EXPECT_EQ(call("readBinaryFile", "[0,\"notes\"]"), "resolved [\"" + contents + "\"]");
    EXPECT_EQ(call("enumerateBinaryFiles", "[0]"), "resolved [[\"notes\"]]");
    EXPECT_EQ(call("getBinaryFileInfo", "[0,\"notes\",0]"), "resolved [false]");
    EXPECT_EQ(call("getBinaryFileInfo", "[0,\"notes\",1]"), "rejected \"2\"");
    // Text that is not Base64 is refused, and the listing right after shows no file was made.
    EXPECT_EQ(call("createBinaryFile", "[0,\"bad\",\"not base64!\",false]"), "rejected \"32\"");
    EXPECT_EQ(call("enumerateBinaryFiles", "[0]"), "resolved [[\"notes\"]]");

    const std::string out = m_dir + "/notes.bin";
    // pkcs11-tool finds the data object by its label, so the page's file name is the object's
    // label.
    const auto read = tool("--read-object --type data --label notes --output-file '" + out + "'");
    ASSERT_EQ(read.first, 0) << read.second;
    // base64 -w0 prints without line wraps or a trailing newline, so the output matches the page's
    // text exactly.
    EXPECT_EQ(shell("base64 -w0 '" + out + "'").second, contents);

    EXPECT_EQ(call("deleteBinaryFile", "[0,\"notes\"]"), "resolved []");
    EXPECT_EQ(call("enumerateBinaryFiles", "[0]"), "resolved [[]]");
}

TEST_F(NpTavinelPluginTest, FormatKeepsTheMakersDefaultPinsForAbsentOptions) {
    findDevices();
    // Only the administrator PIN is given; the label is expected to stay as it was.
    EXPECT_EQ(call("formatToken", std::string("[0,{\"adminPin\":\"") + kSoPin + "\"}]"),
              "resolved []");
    EXPECT_EQ(call("getDeviceLabel", "[0]"), "resolved [\"Plugin test\"]");
    // Never an empty user PIN: the maker's default.
    EXPECT_EQ(tool("--login --pin 40519263 -O").first, 0);
    // An empty newUserPin and a new label: the label changes, but the user PIN stays the one the
    // test expects after formatting.
    EXPECT_EQ(call("formatToken", std::string("[0,{\"adminPin\":\"") + kSoPin +
                                      "\",\"newUserPin\":\"\",\"label\":\"Fresh\"}]"),
              "resolved []");
    EXPECT_EQ(tool("--login --pin 40519263 -O").first, 0);
    EXPECT_NE(tool("-L").second.find("token label        : Fresh"), std::string::npos);
}

TEST_F(NpTavinelPluginTest, InstancesShareOneContext) {
    // On a new instance, mode 2 reports slot 0 as newly connected.
    EXPECT_EQ(call("enumerateDevices", "[{\"mode\":2}]"),
              "resolved [{\"connected\":[0],\"disconnected\":[]}]");
    m_other = create();
    ASSERT_NE(m_other, nullptr);
    // The second instance's scriptable object is over the same context: nothing new appeared.
    EXPECT_EQ(call("enumerateDevices", "[{\"mode\":2}]", m_other),
              "resolved [{\"connected\":[],\"disconnected\":[]}]");
}

TEST_F(NpTavinelPluginTest, MissingModuleRejectsWith14UntilAnInstanceFindsIt) {
    // The first instance is released before the module path is changed, so the next create starts
    // under the missing path.
    s_entry.release(m_instance);
    m_instance = nullptr;
    setenv("TVPLUGIN_PKCS11_MODULE", (m_dir + "/nowhere/libtvpkcs11onyx.so").c_str(), 1);
    m_instance = create();
    ASSERT_NE(m_instance, nullptr);
    EXPECT_EQ(call("enumerateDevices", "[]"), "rejected \"14\"");

    // The real module is restored; only instances created from here on find it.
    setenv("TVPLUGIN_PKCS11_MODULE", TV_SOFTTOKEN_MODULE, 1);
    m_other = create();
    ASSERT_NE(m_other, nullptr);
    EXPECT_EQ(call("enumerateDevices", "[]", m_other), "resolved [[0]]");
    EXPECT_EQ(call("getDeviceLabel", "[0]", m_other), "resolved [\"Plugin test\"]");
    // The first instance's object was made without a context and stays so.
    EXPECT_EQ(call("getDeviceLabel", "[0]"), "rejected \"14\"");
}

TEST_F(NpTavinelPluginTest, UnknownLocaleStartsAllTheSame) {
    s_entry.release(m_instance);
    // LC_ALL is set only around create and removed right after, so later tests do not see it.
    setenv("LC_ALL", "xx_XX.UTF-8", 1);
    m_instance = create();
    unsetenv("LC_ALL");
    ASSERT_NE(m_instance, nullptr);
    findDevices();
    EXPECT_EQ(call("getDeviceLabel", "[0]"), "resolved [\"Plugin test\"]");
}

TEST_F(NpTavinelPluginTest, PinSavingWaitsForTheUsersLock) {
    login();
    // The folder under XDG_CONFIG_HOME, which SetUp points into this test's directory.
    const std::string folder = m_dir + "/config/Morvik Co/Quorvex";
    const std::string lock = folder + "/tvplugin-pcache-uid-" + std::to_string(getuid()) + ".lock";
    // The lock file already exists after login, before any save.
    ASSERT_TRUE(exists(lock));
    EXPECT_EQ(shell("stat -c %a '" + folder + "'").second, "700\n");
    const std::string held = m_dir + "/held";
    const std::string released = m_dir + "/released";
    // flock holds the lock in the background for about a second: it touches held, sleeps, then
    // touches released before letting go.
    shell("flock '" + lock + "' sh -c 'touch \"" + held + "\"; sleep 1; touch \"" + released +
          "\"' >/dev/null 2>&1 &");
    // Waits up to 5 s for the holder to start, so savePin runs while the lock is taken.
    for (int i = 0; i < 500 && !exists(held); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exists(held));
    EXPECT_EQ(call("savePin", "[0]"), "resolved []");
    // The save ran once the other process let the lock go.
    EXPECT_TRUE(exists(released));
    EXPECT_EQ(call("getDeviceInfo", "[0,2]"), "resolved [true]");
    // The first removePin finds a saved PIN and reports true; the second finds none and reports
    // false.
    EXPECT_EQ(call("removePin", "[0]"), "resolved [true]");
    EXPECT_EQ(call("removePin", "[0]"), "resolved [false]");
}

}  // namespace
