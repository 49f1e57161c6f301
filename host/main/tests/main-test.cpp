// The program's option parsing (ports, the environment, undeclared switches) and the proxy secret,
// including a random source that fails.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "host-exception.h"
#include "openssl/exception.h"
#include "options.h"
#include "proxy-secret.h"

namespace {

namespace po = boost::program_options;

// The parser skips argv[0], so a program name is put in front of the test's arguments.
po::variables_map parse(std::vector<const char*> args) {
    args.insert(args.begin(), "tvlink");
    return ProgramOptions().parse(static_cast<int>(args.size()), args.data());
}

// Sets an environment variable for the length of a scope.
class ScopedVariable {
public:
    // The 1 overwrites an existing value.
    ScopedVariable(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
    // The variable is removed, not restored to any value it had before the scope.
    ~ScopedVariable() { unsetenv(m_name); }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* m_name;
};

TEST(ProgramOptions, Ports) {
    const struct {
        const char* text;
        int port;  // -1: refused
    } cases[] = {
        {"0", 0},
        {"1", 1},
        {"65535", 65535},
        {"00080", 80},
        {"65536", -1},
        {"70000", -1},
        {"-1", -1},
        {"", -1},
        {"0x10", -1},
        {"+5", -1},
        {" 5", -1},
        {"123456", -1},
        {"99999999999999999999", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.port < 0) {
            // Every refused text must fail inside validate with invalid_option_value, never with
            // another exception type.
            EXPECT_THROW(parse({"--port", c.text}), po::invalid_option_value);
        } else {
            EXPECT_EQ(listenPort(parse({"--port", c.text})), c.port);
        }
    }
    // With no option at all, the port is 0.
    EXPECT_EQ(listenPort(parse({})), 0);
}

TEST(ProgramOptions, EnvironmentComesAfterTheCommandLine) {
    const ScopedVariable port("TVLINK_PORT", "4000");
    // The prefix is matched case-sensitively, so this variable must not set "help".
    const ScopedVariable lower("tvlink_help", "");
    // The prefix matches but no option has this name, so the variable is skipped instead of
    // failing the parse.
    const ScopedVariable other("TVLINK_PKCS11_MODULE", "/x.so");
    EXPECT_EQ(listenPort(parse({})), 4000);
    EXPECT_EQ(listenPort(parse({"-p", "5000"})), 5000);
    EXPECT_EQ(parse({}).count("help"), 0u);
    const ScopedVariable help("TVLINK_HELP", "");
    EXPECT_EQ(parse({}).count("help"), 1u);
}

TEST(ProgramOptions, VersionOnlyFromTheCommandLine) {
    EXPECT_EQ(parse({"--version"}).count("version"), 1u);
    const ScopedVariable version("TVLINK_VERSION", "");
    EXPECT_EQ(parse({}).count("version"), 0u);
}

TEST(ProgramOptions, PositionalArgumentsAndUndeclaredSwitches) {
    EXPECT_TRUE(isTestRequest(parse({"test"})));
    EXPECT_TRUE(isTestRequest(parse({"test", "--help"})));
    // "test" is only a test request as the first positional argument.
    EXPECT_FALSE(isTestRequest(parse({"chrome-extension://abc/", "test"})));
    EXPECT_FALSE(isTestRequest(parse({"Test"})));
    // Undeclared switches, with or without "=value", must neither throw nor count as declared
    // options.
    const auto options = parse({"chrome-extension://abc/", "--parent-window=0", "--flag", "x"});
    EXPECT_FALSE(isTestRequest(options));
    EXPECT_EQ(options.count("help"), 0u);
}

// Queues an OpenSSL error, so the thrown exception is an OpensslException carrying it.
int failWithError(unsigned char*, int) {
    ERR_raise(ERR_LIB_RAND, ERR_R_INTERNAL_ERROR);
    return 0;
}
// Fails without queuing anything, so OpensslException's constructor throws RuntimeException
// instead.
int failQuietly(unsigned char*, int) {
    return -1;
}
int fillOnes(unsigned char* buffer, int length) {
    for (int i = 0; i < length; ++i) {
        buffer[i] = 0xFF;
    }
    return 1;
}
int zeroButFail(unsigned char*, int) {
    return 0;
}

TEST(ProxySecret, FortyFourBase64Characters) {
    const std::regex form("^[A-Za-z0-9+/]{43}=$");
    const std::string first = makeProxySecret(&RAND_bytes);
    const std::string second = makeProxySecret(&RAND_bytes);
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_NE(first, second);
    // Thirty-two 0xFF bytes give 43 base64 characters plus one "=" of padding.
    EXPECT_EQ(makeProxySecret(&fillOnes), "//////////////////////////////////////////8=");
}

// A failing random source must stop start-up, never leave a predictable "AAAA...=" secret.
TEST(ProxySecret, AFailingRandomSourceThrows) {
    // Clears the queue so an error left by an earlier test cannot be mistaken for this one.
    ERR_clear_error();
    EXPECT_THROW(makeProxySecret(&failWithError), OpensslException);
    // Covers both failure results, -1 and 0, with nothing queued.
    for (const RandomBytes source : {&failQuietly, &zeroButFail}) {
        try {
            makeProxySecret(source);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "Openssl error equals 0");
        }
    }
}

}  // namespace
