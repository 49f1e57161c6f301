// The console line format, the level filter, forwarding to a handler and the multi-part lines.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <vector>

#include "log/log-lines.h"
#include "log/logging.h"
#include "support/test-certificate.h"

namespace {

// One forwarded record, with its text copied because the handler's view ends with the call.
struct Forwarded {
    LogLevel level;
    int64_t nanoseconds;
    std::string message;
};

// Logging is set up once for the suite, at info. TearDown removes the handler so one test's
// collector never sees another test's records, and the captured this never outlives the fixture.
class LoggingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { initLogging(LogLevel::info); }
    void TearDown() override { setEventLogHandler(nullptr); }

    // Installs a handler that keeps every forwarded record.
    void collect() {
        // The handler runs on whichever thread logs, so pushes are serialized by m_mutex.
        setEventLogHandler([this](LogLevel level, int64_t ns, std::string_view text) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_records.push_back({level, ns, std::string(text)});
        });
    }
    std::vector<Forwarded> records() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy taken under the lock, so the caller reads a stable snapshot.
        return m_records;
    }

    std::mutex m_mutex;
    std::vector<Forwarded> m_records;
};

// Matches the console time stamp: date and time with six fractional digits, in square brackets.
const char* const kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}\])";

TEST_F(LoggingTest, ConsoleLineFormat) {
    testing::internal::CaptureStderr();
    TVLOG(info) << "first " << 42;
    // With insert_if_missing this message keeps its single newline; the regex fails if an empty
    // line follows.
    TVLOG(error) << "ends with newline\n";
    const std::string out = testing::internal::GetCapturedStderr();
    const std::regex line(std::string("^") + kStamp + R"(\[info\]: first 42\n)" + kStamp +
                          R"(\[error\]: ends with newline\n$)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

// One filter serves both sinks. Standard error shows no debug or trace record, and the collector
// gets exactly the four levels from info to fatal, in order.
TEST_F(LoggingTest, FilterDropsDebugAndTraceEverywhere) {
    collect();
    testing::internal::CaptureStderr();
    TVLOG(trace) << "t";
    TVLOG(debug) << "d";
    TVLOG(info) << "i";
    TVLOG(warning) << "w";
    TVLOG(error) << "e";
    TVLOG(fatal) << "f";
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("[debug]"), std::string::npos);
    EXPECT_EQ(out.find("[trace]"), std::string::npos);
    EXPECT_NE(out.find("[warning]: w\n"), std::string::npos);
    EXPECT_NE(out.find("[fatal]: f\n"), std::string::npos);

    const auto got = records();
    ASSERT_EQ(got.size(), 4u);
    const std::pair<LogLevel, const char*> expected[] = {{LogLevel::info, "i"},
                                                         {LogLevel::warning, "w"},
                                                         {LogLevel::error, "e"},
                                                         {LogLevel::fatal, "f"}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].level, expected[i].first);
        EXPECT_EQ(got[i].message, expected[i].second);
    }
}

TEST_F(LoggingTest, ForwardedTimeIsNanosecondsSinceTheEpoch) {
    collect();
    // The two clock readings are taken in microseconds around the statement to bracket the
    // record's time stamp.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    TVLOG(info) << "";
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "");
    // The forwarded time is microseconds times 1000, so the remainder is zero.
    EXPECT_EQ(got[0].nanoseconds % 1000, 0);
    // Microsecond resolution of the stamp: it lies between the two clock readings.
    EXPECT_GE(got[0].nanoseconds / 1000, before - 1);
    EXPECT_LE(got[0].nanoseconds / 1000, after + 1);
}

TEST_F(LoggingTest, HandlerReplacementAndRemoval) {
    setEventLogHandler(nullptr);  // nothing installed: no change, no failure
    int first = 0;
    int second = 0;
    setEventLogHandler([&](LogLevel, int64_t, std::string_view) { ++first; });
    // Installing the second handler removes the first sink, so first stays 0 while second counts
    // "one".
    setEventLogHandler([&](LogLevel, int64_t, std::string_view) { ++second; });
    testing::internal::CaptureStderr();
    TVLOG(info) << "one";
    // After removal, "two" still reaches the console but no handler; second stays 1.
    setEventLogHandler(nullptr);
    TVLOG(info) << "two";
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_NE(out.find("]: two\n"), std::string::npos);
}

TEST_F(LoggingTest, FailingHandlerDoesNotReachTheStatement) {
    // The throw is swallowed by the suppressor installed in initLogging.
    setEventLogHandler([](LogLevel, int64_t, std::string_view) { throw std::runtime_error("x"); });
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(TVLOG(error) << "still written");
    const std::string out = testing::internal::GetCapturedStderr();
    // The console sink still writes a record whose forwarding failed.
    EXPECT_NE(out.find("[error]: still written\n"), std::string::npos);
}

TEST_F(LoggingTest, DeviceTypeNames) {
    // The unknown codes show the hex width: 7 and 32 are padded to two digits, while 0x1AB is
    // shown in full because the width is only a minimum.
    const std::pair<int32_t, const char*> cases[] = {{1, "Tavinel ONYX"},
                                                     {9, "Tavinel ONYX"},
                                                     {65, "Tavinel ONYX"},
                                                     {73, "Tavinel ONYX"},
                                                     {169, "Tavinel ONYX"},
                                                     {201, "Tavinel ONYX"},
                                                     {2, "Tavinel Pebble"},
                                                     {105, "Tavinel ONYX Bluetooth"},
                                                     {7, "Tavinel device with type (0x07)"},
                                                     {32, "Tavinel device with type (0x20)"},
                                                     {0x1AB, "Tavinel device with type (0x1AB)"}};
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(deviceTypeName(code), name) << code;
    }
}

TEST_F(LoggingTest, TokenAttachLine) {
    collect();
    // Type 105 selects the Bluetooth name, and the four version bytes join as 2.1.0.32.
    TokenAttachInfo info;
    info.tokenType = 105;
    info.versions[0] = 2;
    info.versions[1] = 1;
    info.versions[2] = 0;
    info.versions[3] = 32;
    info.memoryFree = 10;
    info.memoryTotal = 64;
    info.userPinAttemptsLeft = 9;
    info.userPinAttemptsMax = 10;
    testing::internal::CaptureStderr();
    logTokenAttach(info);
    // Console output is captured only to keep it off the test's standard error; the check is made
    // on the forwarded message.
    testing::internal::GetCapturedStderr();
    const auto got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, LogLevel::info);
    EXPECT_EQ(got[0].message,
              "Detect attaching of Tavinel ONYX Bluetooth (2.1.0.32)[10 KB free of 64 KB]. Rest "
              "User PIN attempts: 9/10");
}

TEST_F(LoggingTest, CertificateDumpStartsOnItsOwnLine) {
    const openssl::X509Ptr cert = testing_support::makeSelfSignedCertificate("log test");
    // The PEM is built on its own so the logged tail can be compared with it.
    const std::string pem = bioToString(cert.get(), &PEM_write_bio_X509);
    ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    testing::internal::CaptureStderr();
    logCertificate(cert.get());
    const std::string out = testing::internal::GetCapturedStderr();
    // The message starts with its newline, so the prefix ends the first line and the PEM begins on
    // the next.
    const std::regex head(std::string("^") + kStamp + R"(\[info\]: \n)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, head)) << out;
    // Everything after the head is exactly the PEM, so the sink appends no newline of its own.
    EXPECT_EQ(out.substr(match.length()), pem);
    // The output ends with the END marker's dashes and one newline, not two.
    EXPECT_EQ(out.substr(out.size() - 2), "-\n");
}

TEST_F(LoggingTest, BioToStringFailures) {
    // A writer that fails after putting an error on the OpenSSL error queue.
    const auto failingWithError = [](BIO*, X509*) {
        ERR_raise(ERR_LIB_PEM, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    };
    EXPECT_THROW(bioToString(static_cast<X509*>(nullptr), failingWithError), OpensslException);
    // The test expects the queue to be empty once the exception is thrown.
    EXPECT_EQ(ERR_peek_error(), 0u);
    // A writer that fails with nothing on the error queue.
    const auto failingSilently = [](BIO*, X509*) { return 0; };
    try {
        bioToString(static_cast<X509*>(nullptr), failingSilently);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Openssl error equals 0");
    }
}

}  // namespace
