// Standalone mode in this process: the "pkcs11:" URI grammar, the control commands, key loading
// with the PIN from the URI, a file or the prompt, and the random source, on the software token
// (two tokens, so that selection matters). The openssl command line drives the same mode in
// standalone_cli_test.sh.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ui.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "standalone/devices.h"
#include "standalone/module.h"
#include "standalone/p11_uri.h"
#include "token_module.h"
#include "tv_pkcs11_vendor.h"
#include "util/errors.h"
#include "util/lifecycle.h"

namespace {

using namespace tvtest;
using tveng::UriAttribute;

// The engine errors on the queue as "<reason> <detail>" lines; the queue is emptied.
std::string queuedDetails() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    for (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags); e != 0;
         e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        if (ERR_GET_LIB(e) == ERR_TVENG_library_code()) {
            const char* reason = tveng::reasonText(ERR_GET_REASON(e));
            text += std::string(reason != nullptr ? reason : "?") + " " +
                    ((flags & ERR_TXT_STRING) != 0 ? data : "") + "\n";
        }
    }
    return text;
}

// ---- the URI grammar ----

using Visited = std::vector<std::pair<UriAttribute, std::string>>;

int parse(const std::string& uri, Visited& visited) {
    return tveng::parseP11Uri(uri, [&](UriAttribute a, const tv::SecureBytes& v) {
        visited.emplace_back(a, std::string(v.begin(), v.end()));
        return 1;
    });
}

TEST(P11Uri, AcceptedUrisGiveTheirDecodedAttributesInOrder) {
    const struct {
        const char* uri;
        Visited expected;
    } cases[] = {
        {"pkcs11:", {}},
        {"pkcs11:token=My%20Token;object=key1?pin-value=12%334",
         {{UriAttribute::token, "My Token"},
          {UriAttribute::object, "key1"},
          {UriAttribute::pin_value, "1234"}}},
        {"pkcs11:manufacturer=Morvik%20Co.;model=Tavinel%20ONYX;serial=0a;id=%01%AB",
         {{UriAttribute::manufacturer, "Morvik Co."},
          {UriAttribute::model, "Tavinel ONYX"},
          {UriAttribute::serial, "0a"},
          {UriAttribute::id, std::string("\x01\xab")}}},
        // "?" belongs to a query value; "&" separates query attributes.
        {"pkcs11:object=a?pin-source=file:/p?q&pin-value=x",
         {{UriAttribute::object, "a"},
          {UriAttribute::pin_source, "file:/p?q"},
          {UriAttribute::pin_value, "x"}}},
        {"pkcs11:object=", {{UriAttribute::object, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        Visited visited;
        EXPECT_EQ(parse(c.uri, visited), 1);
        EXPECT_EQ(visited, c.expected);
    }
}

TEST(P11Uri, MalformedUrisAreWrongUri) {
    for (const char* uri : {
             "pkcs12:token=a",        // other scheme
             "token=a",               // no scheme
             "pkcs11:object=%4",      // truncated escape
             "pkcs11:object=%G0",     // not hexadecimal
             "pkcs11:object=a%4%41",  // an escape that swallows the next one
             "pkcs11:foo=1",          // unknown attribute
             "pkcs11:?token=a",       // path attribute in the query
             "pkcs11:pin-value=1",    // query attribute in the path
             "pkcs11:token",          // no "="
             "pkcs11:token=a;",       // separator without attribute
             "pkcs11:Token=a",        // names are case-sensitive
             // An attribute given twice, in the path or the query.
             "pkcs11:object=a;object=b",
             "pkcs11:token=A;token=B",
             "pkcs11:id=%01;object=a;id=%02",
             "pkcs11:object=a?pin-value=1&pin-value=2",
             "pkcs11:object=a?pin-source=file:a&pin-source=file:b",
         }) {
        SCOPED_TRACE(uri);
        Visited visited;
        ERR_clear_error();
        EXPECT_EQ(parse(uri, visited), 0);
        EXPECT_TRUE(lastErrorIs(tveng::wrong_uri));
    }
}

// An attribute refused is named, without its value: the type p11tool writes into the URIs it
// prints, a misspelt PIN attribute (whose value is a PIN), one given twice; a text without "=" is
// not named (it may be a PIN).
TEST(P11Uri, RefusedAttributesAreNamed) {
    struct Case {
        const char* uri;
        const char* detail;
    };
    const Case cases[] = {
        {"pkcs11:token=t;object=key1;type=private", "type: not an attribute of the path"},
        {"pkcs11:object=key1?pin-valeu=12345678", "pin-valeu: not an attribute of the query"},
        {"pkcs11:object=key1?12345678", "not an attribute of the query"},  // may be the PIN
        {"pkcs11:object=a;object=b", "object: given twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        Visited visited;
        ERR_clear_error();
        EXPECT_EQ(parse(c.uri, visited), 0);
        const std::string details = queuedDetails();
        EXPECT_NE(details.find(std::string("wrong_uri ") + c.detail), std::string::npos) << details;
        EXPECT_EQ(details.find("12345678"), std::string::npos) << details;
    }
}

TEST(P11Uri, AVisitorRefusalStopsParsing) {
    int calls = 0;
    EXPECT_EQ(tveng::parseP11Uri(
                  "pkcs11:token=a;object=b;id=c",
                  [&](UriAttribute, const tv::SecureBytes&) { return ++calls == 2 ? -1 : 1; }),
              -1);
    EXPECT_EQ(calls, 2);
}

// ---- the engine in standalone mode on two software tokens ----

// Answers the PIN prompt with a fixed text and counts the prompts.
struct PromptAnswer {
    std::string text;
    int prompts = 0;
};

int answerPrompt(UI* ui, UI_STRING* uis) {
    auto* answer = static_cast<PromptAnswer*>(UI_get0_user_data(ui));
    if (UI_get_string_type(uis) != UIT_PROMPT) {
        return 1;
    }
    ++answer->prompts;
    return UI_set_result(ui, uis, answer->text.c_str()) == 0 ? 1 : 0;
}

class Standalone : public ::testing::Test {
protected:
    void SetUp() override {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        ASSERT_EQ(m_token.create("softtoken"), "");
        const std::string util = m_token.softtokenUtil();
        ASSERT_EQ(runCommand(util + " create --slot 1 --label \"Second\" --so-pin 87654321 --pin " +
                             m_token.pin),
                  "");
        for (const char* slot : {"0", "1"}) {
            ASSERT_EQ(runCommand(util + " gen-gost --slot " + slot + " --pin " + m_token.pin +
                                 " --type 2012-256 --id 01 --label key1"),
                      "");
        }
        m_engine = ENGINE_new();
        ASSERT_EQ(tveng::engine_create(m_engine, true), 1);
        ASSERT_EQ(ENGINE_init(m_engine), 1);
        ASSERT_EQ(ENGINE_set_default(m_engine, ENGINE_METHOD_ALL), 1);
        m_ui = UI_create_method("test prompt");
        UI_method_set_reader(m_ui, answerPrompt);
        ERR_clear_error();
    }

    void TearDown() override {
        m_keys.clear();
        if (m_engine != nullptr) {
            ENGINE_unregister_pkey_asn1_meths(m_engine);
            ENGINE_unregister_pkey_meths(m_engine);
            ENGINE_unregister_digests(m_engine);
            ENGINE_unregister_ciphers(m_engine);
            ENGINE_unregister_RAND(m_engine);
            RAND_set_rand_method(nullptr);  // drops OpenSSL's cached reference to the engine
            EXPECT_EQ(ENGINE_finish(m_engine), 1);
            EXPECT_EQ(ENGINE_free(m_engine), 1);
            EXPECT_EQ(tveng::boundEngine(), nullptr);
        }
        UI_destroy_method(m_ui);
        m_token.close();
    }

    int command(const char* name, const std::string& argument) {
        return ENGINE_ctrl_cmd_string(m_engine, name, argument.c_str(), 0);
    }

    void loadModule() { ASSERT_EQ(command("pkcs11_path", m_token.module), 1) << errorQueueText(); }

    EVP_PKEY* load(const std::string& uri, bool wantPrivate, PromptAnswer* answer = nullptr) {
        EVP_PKEY* key = wantPrivate ? ENGINE_load_private_key(m_engine, uri.c_str(), m_ui, answer)
                                    : ENGINE_load_public_key(m_engine, uri.c_str(), m_ui, answer);
        if (key != nullptr) {
            m_keys.emplace_back(key);
        }
        return key;
    }

    std::string pinFile(const std::string& content) {
        const std::string path = m_token.dir + "/pin";
        writeFile(path, Bytes(content.begin(), content.end()));
        return path;
    }

    static bool signs(EVP_PKEY* key) {
        openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
        const Bytes hash = randomBytes(32);
        Bytes sig(64);
        size_t length = sig.size();
        return ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
               EVP_PKEY_sign(ctx.get(), sig.data(), &length, hash.data(), hash.size()) == 1;
    }

    // The user's login state on the first token, seen through a session of the test's own.
    bool firstTokenLoggedIn() {
        CK_FUNCTION_LIST_PTR f = nullptr;
        void* lib = dlopen(m_token.module.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        get(&f);
        CK_SESSION_HANDLE s = 0;
        CK_SESSION_INFO info{};
        f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
        f->C_GetSessionInfo(s, &info);
        f->C_CloseSession(s);
        dlclose(lib);
        return info.state == CKS_RO_USER_FUNCTIONS;
    }

    // The first token's "PIN count low" flag: a wrong PIN was tried.
    bool wrongPinTried() {
        CK_FUNCTION_LIST_PTR f = nullptr;
        void* lib = dlopen(m_token.module.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        get(&f);
        CK_TOKEN_INFO info{};
        f->C_GetTokenInfo(0, &info);
        dlclose(lib);
        return (info.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    }

    // The first token's user PIN tries left, from the maker's extended token information.
    unsigned long userRetriesLeft() {
        void* lib = dlopen(m_token.module.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto get = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
            dlsym(lib, "C_EX_GetFunctionListExtended"));
        TV_FUNCTION_LIST_EXTENDED_PTR ex = nullptr;
        get(&ex);
        TV_TOKEN_INFO_EXTENDED info{};
        info.ulSizeofThis = sizeof info;
        ex->C_EX_GetTokenInfoExtended(0, &info);
        dlclose(lib);
        return info.ulUserPinRetriesLeft;
    }

    TokenModule m_token;
    ENGINE* m_engine = nullptr;
    UI_METHOD* m_ui = nullptr;
    std::vector<openssl::EvpPkeyPtr> m_keys;
};

TEST_F(Standalone, CommandsTakeExactArgumentsAndOneModule) {
    EXPECT_EQ(command("enable_rand", "Yes"), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(command("enable_rand", "yes"), 1);
    EXPECT_EQ(command("enable_rand", "no"), 1);
    EXPECT_EQ(ENGINE_ctrl(m_engine, 201, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ENGINE_ctrl(m_engine, 250, 0, const_cast<char*>("x"), nullptr), 0);
    EXPECT_TRUE(lastErrorIs(tveng::wrong_ctrl));

    EXPECT_EQ(load("pkcs11:token=t", true), nullptr);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::no_pkcs11_library_loaded));
    EXPECT_EQ(command("pkcs11_path", m_token.dir + "/no-such-module.so"), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_load_library));
    loadModule();  // accepted after a failed attempt
    EXPECT_EQ(command("pkcs11_path", m_token.module), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::value_has_been_already_set));
}

// Bad URIs and selections that do not name one token or key fail before any login, for a private
// and a public key alike; both PIN forms at once are named.
TEST_F(Standalone, KeyUrisThatDoNotNameOneKeyAreRefused) {
    loadModule();
    const std::string pin = pinFile("bad-pin\n");
    const struct {
        std::string uri;
        int reason;
    } cases[] = {
        {"pkcs11:token=t;flavour=x", tveng::wrong_uri},
        {"pkcs11:token=t%2", tveng::wrong_uri},
        {"pkcs11:token=t?pin-source=http://x", tveng::wrong_uri},
        {"pkcs11:token=t;object=key1?pin-value=bad-pin&pin-source=file:" + pin,
         tveng::ambiguous_p11_uri},
        {"pkcs11:token=None;object=key1?pin-value=12345678", tveng::could_not_find_token},
        {"pkcs11:object=key1?pin-value=12345678", tveng::ambiguous_p11_uri},
        {"pkcs11:token=t;object=nothing?pin-source=file:" + pinFile("12345678"),
         tveng::could_not_find_public_key},
    };
    for (const bool wantPrivate : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.uri + (wantPrivate ? " private" : " public"));
            ERR_clear_error();
            EXPECT_EQ(load(c.uri, wantPrivate), nullptr);
            EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), c.reason));
        }
        ERR_clear_error();
        EXPECT_EQ(
            load("pkcs11:token=t;object=key1?pin-value=1&pin-source=file:" + pin, wantPrivate),
            nullptr);
        const std::string details = queuedDetails();
        EXPECT_NE(details.find("ambiguous_p11_uri pin-value and pin-source: "), std::string::npos)
            << details;
    }
    EXPECT_FALSE(wrongPinTried());
}

// A PIN file made with "echo PIN > file" holds a line break that is no part of the PIN.
TEST_F(Standalone, PinFilesGiveTheirFirstLineWithoutItsLineBreak) {
    loadModule();
    EXPECT_EQ(load("pkcs11:token=t;object=key1?pin-source=file:" + m_token.dir + "/none", true),
              nullptr);
    for (const std::string content : {"12345678\n", "12345678\r\n", "12345678", "12345678\nx\n"}) {
        SCOPED_TRACE(content);
        EVP_PKEY* key =
            load("pkcs11:token=t;object=key1?pin-source=file:" + pinFile(content), true);
        ASSERT_NE(key, nullptr) << errorQueueText();
        EXPECT_TRUE(signs(key));
    }
    EXPECT_FALSE(wrongPinTried());
}

// A PIN file whose first line is empty names no PIN: refused before the token sees a login, so
// that repeated runs do not use up the token's tries.
TEST_F(Standalone, AnEmptyPinFileIsRefusedBeforeAnyLogin) {
    loadModule();
    for (const std::string content : {"", "\n", "\r\n", "\n12345678\n"}) {
        SCOPED_TRACE(testing::PrintToString(content));
        ERR_clear_error();
        EXPECT_EQ(load("pkcs11:token=t;object=key1?pin-source=file:" + pinFile(content), true),
                  nullptr);
        EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::empty_pin)) << errorQueueText();
    }
    EXPECT_FALSE(wrongPinTried());
    EXPECT_FALSE(firstTokenLoggedIn());
}

// An empty pin-value names no PIN either: refused with empty_pin before the token sees a login,
// however often it is tried, and in a public key's URI too.
TEST_F(Standalone, AnEmptyPinValueIsRefusedBeforeAnyLogin) {
    loadModule();
    const unsigned long tries = userRetriesLeft();
    EXPECT_EQ(tries, 10u);
    for (const char* uri :
         {"pkcs11:token=t;object=key1?pin-value=", "pkcs11:token=t;id=%01?pin-value=",
          "pkcs11:object=key1;token=t?pin-value="}) {
        SCOPED_TRACE(uri);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ERR_clear_error();
            EXPECT_EQ(load(uri, attempt != 1), nullptr);  // a public key too
            EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::empty_pin))
                << errorQueueText();
        }
    }
    EXPECT_EQ(userRetriesLeft(), tries);
    EXPECT_FALSE(firstTokenLoggedIn());
}

TEST_F(Standalone, PinFromTheUriOrThePrompt) {
    loadModule();
    PromptAnswer answer{m_token.pin};
    EVP_PKEY* key = load("pkcs11:token=Second;id=%01", true, &answer);
    ASSERT_NE(key, nullptr) << errorQueueText();
    EXPECT_EQ(answer.prompts, 1);
    EXPECT_TRUE(signs(key));
    // The token is logged in now: a second load asks nobody.
    EXPECT_NE(load("pkcs11:token=Second;id=%01", true, &answer), nullptr);
    EXPECT_EQ(answer.prompts, 1);
    EXPECT_NE(load("pkcs11:token=t;object=key1?pin-value=1234%35678", true), nullptr)
        << errorQueueText();
}

// The prompt takes up to 4096 characters; a PIN that long is the token's to refuse.
TEST_F(Standalone, TheLongestPromptAnswerIsHandedToTheToken) {
    loadModule();
    PromptAnswer answer{std::string(4096, '7')};
    ERR_clear_error();
    EXPECT_EQ(load("pkcs11:token=t;object=key1", true, &answer), nullptr);
    EXPECT_EQ(answer.prompts, 1);
    bool refusedByToken = false;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        refusedByToken =
            refusedByToken || (ERR_GET_LIB(e) == ERR_TVENG_library_code() &&
                               (ERR_GET_REASON(e) == tveng::reasonOfCkRv(CKR_PIN_INCORRECT) ||
                                ERR_GET_REASON(e) == tveng::reasonOfCkRv(CKR_PIN_LEN_RANGE)));
    }
    EXPECT_TRUE(refusedByToken);
}

TEST_F(Standalone, LoadingAPublicKeyNeverLogsIn) {
    loadModule();
    PromptAnswer answer{m_token.pin};
    EVP_PKEY* key = load("pkcs11:token=t;object=key1", false, &answer);
    ASSERT_NE(key, nullptr) << errorQueueText();
    EXPECT_EQ(EVP_PKEY_get_base_id(key), NID_id_GostR3410_2012_256);
    EXPECT_EQ(answer.prompts, 0);
    EXPECT_FALSE(firstTokenLoggedIn());
    EXPECT_FALSE(signs(key));
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_private_key));
}

// A module path that cannot be loaded is refused naming the setting, the path and the loader's
// reason, and key loads say so again until a module is loaded.
TEST_F(Standalone, AModulePathThatFailsNamesTheSettingAndTheCause) {
    Dl_info self{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&ERR_get_error), &self), 0);
    const struct {
        std::string path;
        const char* reason;
        const char* cause;
    } cases[] = {
        {m_token.dir + "/no-such-module.so", "could_not_load_library", "cannot open shared object"},
        {m_token.dir, "could_not_load_library", "Is a directory"},
        {self.dli_fname, "could_not_find_symbol_in_library", "C_GetFunctionList"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(command("pkcs11_path", c.path), 0);
        const std::string expected = std::string(c.reason) + " pkcs11_path = " + c.path + ": ";
        const std::string atCommand = queuedDetails();
        EXPECT_NE(atCommand.find(expected), std::string::npos) << atCommand;
        EXPECT_NE(atCommand.find(c.cause), std::string::npos) << atCommand;
        EXPECT_EQ(load("pkcs11:token=t", false), nullptr);
        const std::string atLoad = queuedDetails();
        EXPECT_NE(atLoad.find(expected), std::string::npos) << atLoad;
        EXPECT_NE(atLoad.find("no_pkcs11_library_loaded"), std::string::npos) << atLoad;
    }
    loadModule();
    EXPECT_NE(load("pkcs11:token=t;object=key1", false), nullptr) << errorQueueText();
}

// Random asked of a token that cannot give it fails, naming the setting (without the URI's
// query, where a PIN may be), where OpenSSL's own random would otherwise answer.
TEST_F(Standalone, RandomFromATokenThatCannotBeHadFails) {
    loadModule();
    EXPECT_EQ(command("rand_token", "pkcs11:token=None?pin-value=123456"), 0);
    ERR_clear_error();
    ASSERT_EQ(ENGINE_set_default_RAND(m_engine), 1);
    unsigned char bytes[16];
    EXPECT_NE(RAND_bytes(bytes, sizeof bytes), 1);
    const std::string details = queuedDetails();
    EXPECT_NE(details.find("unsupported_attr_type rand_token = pkcs11:token=None\n"),
              std::string::npos)
        << details;
    EXPECT_EQ(details.find("123456"), std::string::npos) << details;
    EXPECT_EQ(command("rand_token", "pkcs11:token=Second"), 1);
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1) << errorQueueText();
    EXPECT_EQ(command("enable_rand", "no"), 1);
}

// A setting that is missing or misspelled is named where its absence shows. Names unlike any
// setting (other engines' commands, which callers probe for) are only refused.
TEST_F(Standalone, MissingAndMisspelledSettingsAreNamed) {
    const auto npos = std::string::npos;
    EXPECT_EQ(load("pkcs11:token=t", false), nullptr);
    std::string details = queuedDetails();
    EXPECT_NE(details.find("no_pkcs11_library_loaded pkcs11_path is not set\n"), npos) << details;

    ASSERT_EQ(command("enable_rand", "yes"), 1);
    ASSERT_EQ(ENGINE_set_default_RAND(m_engine), 1);
    unsigned char bytes[16];
    EXPECT_NE(RAND_bytes(bytes, sizeof bytes), 1);
    details = queuedDetails();
    EXPECT_NE(details.find("session_not_set enable_rand = yes: rand_token is not set\n"), npos)
        << details;
    EXPECT_EQ(command("enable_rand", "no"), 1);

    EXPECT_EQ(ENGINE_ctrl_cmd(m_engine, "SET_USER_INTERFACE", 0, nullptr, nullptr, 1), 1);
    EXPECT_EQ(command("LOAD_CERT_CTRL", "x"), 0);
    EXPECT_TRUE(errorQueued(ERR_LIB_ENGINE, ENGINE_R_INVALID_CMD_NAME));
    ERR_clear_error();
    for (const char* misspelled : {"pkcs11_patth", "PKCS11_PATH"}) {
        SCOPED_TRACE(misspelled);
        EXPECT_EQ(command(misspelled, m_token.module), 0);
        const std::string unknown =
            std::string("wrong_ctrl ") + misspelled + ": no such setting (the settings are ";
        details = queuedDetails();
        EXPECT_NE(details.find(unknown), npos) << details;
        EXPECT_EQ(load("pkcs11:token=t", false), nullptr);
        details = queuedDetails();
        EXPECT_NE(details.find(unknown), npos) << details;
        EXPECT_NE(details.find("no_pkcs11_library_loaded pkcs11_path is not set\n"), npos)
            << details;
        EXPECT_EQ(details.find("LOAD_CERT_CTRL"), npos) << details;
    }
}

// ---- starting a fresh engine after its settings ----

constexpr const char* kModule = "<module>";  // stands for the software token's module path

// One setting as a program or a configuration file gives it: a null value is what OpenSSL passes
// for a configuration's EMPTY; an optional one is a program's probe.
struct GivenSetting {
    const char* name;
    const char* value;
    bool optional = false;
};

// A fresh standalone engine given the settings as OpenSSL's configuration gives them (a refused
// setting skips the ones after it), then started: whether it starts, and the engine errors.
std::pair<bool, std::string> startAfter(const std::vector<GivenSetting>& settings,
                                        const std::string& module) {
    ENGINE* e = ENGINE_new();
    EXPECT_EQ(tveng::engine_create(e, true), 1);
    for (const GivenSetting& setting : settings) {
        const std::string value = setting.value == nullptr ? std::string() : setting.value;
        if (ENGINE_ctrl_cmd_string(e, setting.name,
                                   setting.value == nullptr ? nullptr
                                   : value == kModule       ? module.c_str()
                                                            : value.c_str(),
                                   setting.optional ? 1 : 0) != 1) {
            break;
        }
    }
    ERR_clear_error();
    const bool started = ENGINE_init(e) == 1;
    const std::string details = queuedDetails();
    if (started) {
        EXPECT_EQ(ENGINE_finish(e), 1);
    }
    EXPECT_EQ(ENGINE_free(e), 1);
    EXPECT_EQ(tveng::boundEngine(), nullptr);
    return {started, details};
}

// A setting the engine cannot honour stops it, naming the setting: a form of a setting's name
// that is not the name (what a person may write for it), a value OpenSSL hands on as none, a
// module path that is not absolute, a token random never switched on. Probes for other engines'
// commands are refused but leave the engine to start.
TEST(StandaloneStart, SettingsThatCannotBeHonouredStopTheEngineAndProbesDoNot) {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    TokenModule token;
    ASSERT_EQ(token.create("softtoken"), "");
    const std::string relative = std::filesystem::relative(token.module).string();
    const GivenSetting module{"pkcs11_path", kModule};
    const GivenSetting randToken{"rand_token", "pkcs11:token=t"};
    const GivenSetting enableRand{"enable_rand", "yes"};
    const struct {
        std::vector<GivenSetting> settings;
        std::string named;  // in the errors of a refused start; empty: the engine starts
    } cases[] = {
        {{module, randToken, enableRand}, ""},
        {{module, enableRand, randToken}, ""},
        {{module, randToken, {"enable_rand", "no"}}, ""},
        {{module,
          {"other_engine_cmd", "x", true},
          {"SET_USER_INTERFACE", "x", true},
          {"MODULE_PATH", "x", true},
          {"LOAD_CERT_CTRL", "x", true},
          randToken,
          enableRand},
         ""},
        // Forms of the settings' names.
        {{module, {"rand-token", "pkcs11:token=t"}, enableRand}, "wrong_ctrl rand-token: no such"},
        {{module, randToken, {"enable-rand", "yes"}}, "wrong_ctrl enable-rand: no such"},
        {{{"pkcs11-path", kModule}}, "wrong_ctrl pkcs11-path: no such"},
        {{{"PKCS11_PATH", kModule}}, "wrong_ctrl PKCS11_PATH: no such"},
        {{{"pkcs11_patth", kModule}}, "wrong_ctrl pkcs11_patth: no such"},
        {{module, {"Rand.Token", "pkcs11:token=t"}}, "wrong_ctrl Rand.Token: no such"},
        {{module, {"randtoken", "pkcs11:token=t"}}, "wrong_ctrl randtoken: no such"},
        {{module, {"rand_token_uri", "pkcs11:token=t"}}, "wrong_ctrl rand_token_uri: no such"},
        {{module, {"token_rand", "pkcs11:token=t"}}, "wrong_ctrl token_rand: no such"},
        {{module, randToken, {"enable_random", "yes"}}, "wrong_ctrl enable_random: no such"},
        // OpenSSL hands on a configuration's EMPTY as no value.
        {{module, {"rand_token", nullptr}, enableRand}, "rand_token: no value"},
        {{module, randToken, {"enable_rand", nullptr}}, "enable_rand: no value"},
        {{{"pkcs11_path", nullptr}}, "pkcs11_path: no value"},
        // The token's random is used only once switched on.
        {{module, randToken}, "rand_token = pkcs11:token=t: enable_rand is not set"},
        // Only an absolute module path, never one looked up from the current folder.
        {{{"pkcs11_path", ""}}, "pkcs11_path = : not an absolute path"},
        {{{"pkcs11_path", relative.c_str()}},
         "pkcs11_path = " + relative + ": not an absolute path"},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const GivenSetting& setting : c.settings) {
            trace += std::string(setting.name) + "=" + (setting.value ? setting.value : "EMPTY") +
                     (setting.optional ? "(optional) " : " ");
        }
        SCOPED_TRACE(trace);
        const auto [started, details] = startAfter(c.settings, token.module);
        EXPECT_EQ(started, c.named.empty()) << details;
        EXPECT_NE(details.find(c.named), std::string::npos) << details;
    }
}

// OpenSSL's questions about the command table, which the engine answers itself, get the answers
// OpenSSL gives for other engines.
TEST_F(Standalone, CommandTableAnswersOpenSslsQuestions) {
    const auto ask = [&](int question, long number, void* argument = nullptr) {
        return ENGINE_ctrl(m_engine, question, number, argument, nullptr);
    };
    const struct {
        int number;
        const char* name;
        const char* description;
    } expected[] = {
        {200, "enable_rand", "Enable rand method"},
        {201, "pkcs11_path", "Path to PKCS#11 library"},
        {202, "rand_token", "Rand token URI"},
    };
    int number = ask(ENGINE_CTRL_GET_FIRST_CMD_TYPE, 0);
    for (const auto& command : expected) {
        SCOPED_TRACE(command.name);
        ASSERT_EQ(number, command.number);
        std::string name(ask(ENGINE_CTRL_GET_NAME_LEN_FROM_CMD, number), 'x');
        EXPECT_EQ(ask(ENGINE_CTRL_GET_NAME_FROM_CMD, number, &name[0]),
                  static_cast<int>(name.size()));
        EXPECT_EQ(name, command.name);
        std::string description(ask(ENGINE_CTRL_GET_DESC_LEN_FROM_CMD, number), 'x');
        EXPECT_EQ(ask(ENGINE_CTRL_GET_DESC_FROM_CMD, number, &description[0]),
                  static_cast<int>(description.size()));
        EXPECT_EQ(description, command.description);
        EXPECT_EQ(ask(ENGINE_CTRL_GET_CMD_FLAGS, number), ENGINE_CMD_FLAG_STRING);
        EXPECT_EQ(ask(ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>(command.name)),
                  command.number);
        number = ask(ENGINE_CTRL_GET_NEXT_CMD_TYPE, number);
    }
    EXPECT_EQ(number, 0);
    EXPECT_EQ(ask(ENGINE_CTRL_GET_CMD_FLAGS, 250), -1);
    EXPECT_TRUE(errorQueued(ERR_LIB_ENGINE, ENGINE_R_INVALID_CMD_NUMBER));
    EXPECT_TRUE(ENGINE_cmd_is_executable(m_engine, 201));
}

// The tokens' slots are taken only as the module wrote them: a count past the list it was given
// (the list grew since its count was asked) or no count at all is a wrong answer, never read as
// slot ids; a list that grew and said so is asked for again, a few times at most, and one that
// keeps growing is a wrong answer too.
TEST_F(Standalone, SlotListsAreTakenOnlyAsTheModuleWroteThem) {
    ASSERT_EQ(m_token.load(), "");
    const int wrongAnswer = tveng::wrong_data_from_token;
    const struct {
        const char* name;
        std::function<CK_ULONG(CK_ULONG written)> reported;
        int grewAndSaidSo;  // answers CKR_BUFFER_TOO_SMALL first
        size_t devices;
        int refusal;  // the reason when refused
    } cases[] = {
        {"as written", nullptr, 0, 2, 0},
        {"one slot more than written", [](CK_ULONG written) { return written + 1; }, 0, 0,
         wrongAnswer},
        {"no count", [](CK_ULONG) { return CK_UNAVAILABLE_INFORMATION; }, 0, 0, wrongAnswer},
        {"grew twice", nullptr, 2, 2, 0},
        {"grows on every call", nullptr, 8, 0, wrongAnswer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_hooks.lieIn = c.reported ? LieIn::SlotList : LieIn::Nothing;
        g_hooks.lieLength = c.reported;
        g_hooks.slotListsTooSmall = c.grewAndSaidSo;
        g_hooks.slotLists = 0;
        ERR_clear_error();
        std::vector<tveng::Device> devices;
        EXPECT_EQ(tveng::readDevices(&m_token.list, devices), c.refusal == 0 ? 1 : 0);
        EXPECT_EQ(devices.size(), c.devices);
        if (c.refusal != 0) {
            EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), c.refusal));
        }
        EXPECT_LE(g_hooks.slotLists, 3);
    }
}

// The search for a key's objects has room for two: a count past it, or none, is the module's
// wrong answer, not a URI that names several objects.
CK_FUNCTION_LIST_PTR g_searched = nullptr;
CK_RV (*g_realFindObjects)(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR);
CK_ULONG g_reportedFound = 0;

CK_RV findReportingOtherCount(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most,
                              CK_ULONG_PTR found) {
    const CK_RV rv = g_realFindObjects(s, objects, most, found);
    if (rv == CKR_OK) {
        *found = g_reportedFound;
    }
    return rv;
}

TEST_F(Standalone, SearchCountsPastTheirRoomAreWrongAnswers) {
    loadModule();
    // The engine's copy of the module's function list, the one it calls, changed in place for
    // the test.
    g_searched = tveng::standaloneFunctions();
    ASSERT_NE(g_searched, nullptr);
    g_realFindObjects = g_searched->C_FindObjects;
    for (const CK_ULONG reported : {CK_ULONG{3}, CK_UNAVAILABLE_INFORMATION}) {
        SCOPED_TRACE(reported);
        g_reportedFound = reported;
        g_searched->C_FindObjects = findReportingOtherCount;
        EXPECT_EQ(load("pkcs11:token=t;object=key1", false), nullptr);
        g_searched->C_FindObjects = g_realFindObjects;
        EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::wrong_data_from_token));
    }
    EXPECT_NE(load("pkcs11:token=t;object=key1", false), nullptr) << errorQueueText();
}

TEST_F(Standalone, RandomFromTheTokenOnceEnabledAndSet) {
    unsigned char bytes[16];
    ASSERT_EQ(command("enable_rand", "yes"), 1);
    ASSERT_EQ(ENGINE_set_default_RAND(m_engine), 1);
    ERR_clear_error();
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 0);  // no source yet
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::session_not_set));
    loadModule();
    EXPECT_EQ(command("rand_token", "pkcs11:token=t;object=key1"), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::unsupported_attr_type));
    EXPECT_EQ(command("rand_token", "pkcs11:token=None"), 0);
    EXPECT_TRUE(errorQueued(ERR_TVENG_library_code(), tveng::could_not_find_token));
    EXPECT_EQ(command("rand_token", "pkcs11:"), 1);              // two tokens: the first
    EXPECT_EQ(command("rand_token", "pkcs11:token=Second"), 1);  // replaces it
    EXPECT_EQ(RAND_bytes(bytes, sizeof bytes), 1) << errorQueueText();
    EXPECT_EQ(command("enable_rand", "no"), 1);
}

}  // namespace
