// Time-stamp requests read back by "openssl ts -query -text", and the reply check on bodies that
// are not granted replies.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <boost/exception/get_error_info.hpp>

#include <cctype>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Exception.h"
#include "Tsp.h"
#include "Util.h"
#include "support/openssl_setup.h"
#include "support/test_util.h"
#include "tv/hex.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Each test gets a fresh folder for the DER file that openssl reads, and the folder is removed
// afterwards.
class TspRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(coretest::prepareOpenssl());
        m_dir = coretest::makeTestFolder("tsq");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { coretest::run("rm -rf '" + m_dir + "'"); }

    // "openssl ts -query -text" of the request.
    std::string queryText(TS_REQ* request) {
        // Every call overwrites the same file, so each dump reflects only the latest request.
        const std::string path = m_dir + "/q.tsq";
        const Bytes der = serializeOpensslObject(i2d_TS_REQ, request);
        coretest::writeText(path, std::string(der.begin(), der.end()));
        return coretest::run("openssl ts -query -in '" + path + "' -text");
    }

    std::string m_dir;
};

// Returns the value of the first "name: value" line, or "<missing>", so a mismatch shows clearly
// in EXPECT_EQ. The name goes into the regex unescaped, and the names used here contain only
// letters and spaces.
std::string field(const std::string& text, const std::string& name) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(name + ": ([^\n]*)"))) {
        return "<missing>";
    }
    return found[1];
}

// The message imprint's bytes as "openssl ts -text" dumps them, as lower-case hex.
std::string imprintHex(const std::string& text) {
    std::string hex;
    // Starts from the "Message data:" line and skips it. Dump lines are then read until the first
    // line that does not match.
    std::istringstream lines(text.substr(text.find("Message data:")));
    std::string line;
    std::getline(lines, line);
    const std::regex dumpLine(R"(^\s+[0-9a-f]{4} - (.*)$)");
    while (std::getline(lines, line)) {
        std::smatch parts;
        if (!std::regex_match(line, parts, dumpLine)) {
            break;
        }
        // Only the first 48 characters are kept, which is 16 bytes at three characters each. This
        // stops the printable-text column that follows from being read as hex. isxdigit drops the
        // separators.
        for (char c : parts[1].str().substr(0, 48)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex += c;
            }
        }
    }
    return hex;
}

std::string hexOf(const Bytes& bytes) {
    return tv::hex::encode(bytes);
}

// The output is sized for SHA-256's 32 bytes.
Bytes sha256(const std::string& data) {
    Bytes out(32);
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &length, EVP_sha256(), nullptr);
    return out;
}

// Same as the exchange test's helper, but without the Exception branch.
template <typename E, typename F>
std::string commentOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        return comment != nullptr ? *comment : "<none>";
    } catch (const std::exception& e) {
        return std::string("<other: ") + e.what() + ">";
    }
    return "<nothing thrown>";
}

}  // namespace

// Each default request must ask for no certificate and carry a nonce printed as "0x" plus at most
// 16 hex digits. The 16 nonces must all differ. A nonce loses a digit when its top nibble is 0, a
// chance of 1/16, so 16 short nonces in a row is about (1/16)^16.
TEST_F(TspRequestTest, DefaultsAreNoCertificateAndA64BitNonce) {
    const std::string data = "document to stamp";
    std::set<std::string> nonces;
    bool wide = false;
    for (int i = 0; i < 16; ++i) {
        const openssl::TsReqPtr request =
            createTsRequestInternal(data, DATA_FORMAT_PLAIN, NID_sha256, boost::none, {}, {});
        const std::string text = queryText(request.get());
        EXPECT_EQ(field(text, "Version"), "1");
        EXPECT_EQ(field(text, "Hash Algorithm"), "sha256");
        EXPECT_EQ(field(text, "Policy OID"), "unspecified");
        EXPECT_EQ(field(text, "Certificate required"), "no");
        EXPECT_EQ(imprintHex(text), hexOf(sha256(data))) << text;
        const std::string nonce = field(text, "Nonce");
        ASSERT_EQ(nonce.rfind("0x", 0), 0u) << text;
        EXPECT_LE(nonce.size(), 2u + 16u) << nonce;
        wide = wide || nonce.size() == 2u + 16u;
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 16u);
    EXPECT_TRUE(wide) << "no nonce of 64 bits among 16";
}

TEST_F(TspRequestTest, FlagsPolicyAndExtensions) {
    // Each entry maps an OID to a criticality flag and the value's DER. The map keeps its keys
    // sorted, which fixes the order in the request.
    const TsExtensions extensions = {{"1.2.643.2.74.7", {true, {0x05, 0x00}}},
                                     {"1.2.643.2.74.3", {false, {0x02, 0x01, 0x2A}}}};
    const openssl::TsReqPtr request =
        createTsRequestInternal("YWJj", DATA_FORMAT_BASE64, NID_sha512, std::string("1.2.3.4.5"),
                                extensions, {{"cert", true}, {"nonce", false}});
    const std::string text = queryText(request.get());
    EXPECT_EQ(field(text, "Hash Algorithm"), "sha512");
    EXPECT_EQ(field(text, "Policy OID"), "1.2.3.4.5");
    EXPECT_EQ(field(text, "Nonce"), "unspecified");
    EXPECT_EQ(field(text, "Certificate required"), "yes");
    // In key order: ...74.3 before ...74.7.
    const size_t first = text.find("1.2.643.2.74.3");
    const size_t second = text.find("1.2.643.2.74.7: critical");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second)
        << text;

    // Hashing "abc" directly shows that the Base64 input "YWJj" was decoded before it was
    // digested.
    Bytes abc(64);
    unsigned int length = 0;
    EVP_Digest("abc", 3, abc.data(), &length, EVP_sha512(), nullptr);
    EXPECT_EQ(imprintHex(text), hexOf(abc));
}

TEST_F(TspRequestTest, HashFormatTakesTheDigestItself) {
    const Bytes digest = sha256("x");
    std::string hex;
    for (unsigned char b : digest) {
        char pair[4];
        // The first byte is lower case and the rest are upper case with colons before them, so the
        // parser must accept both cases. pair holds three characters plus the terminating NUL.
        std::snprintf(pair, sizeof pair, hex.empty() ? "%02x" : ":%02X", b);
        hex += pair;
    }
    const openssl::TsReqPtr request =
        createTsRequestInternal(hex, DATA_FORMAT_HASH, NID_sha256, std::string(), {}, {});
    const std::string text = queryText(request.get());
    EXPECT_EQ(imprintHex(text), hexOf(digest));
    EXPECT_EQ(field(text, "Policy OID"), "unspecified");  // an empty policy is none

    // Dropping the first "xx:" leaves 31 bytes for SHA-256.
    EXPECT_EQ(commentOf<BadParamsException>([&] {
                  createTsRequestInternal(hex.substr(3), DATA_FORMAT_HASH, NID_sha256, boost::none,
                                          {}, {});
              }),
              "Wrong hash size");
    // 32 bytes do not fit SHA-512's 64.
    EXPECT_EQ(commentOf<BadParamsException>([&] {
                  createTsRequestInternal(hex, DATA_FORMAT_HASH, NID_sha512, boost::none, {}, {});
              }),
              "Wrong hash size");
}

// Depends on prepareOpenssl having made the GOST digest available. Only the presence of the
// algorithm line is checked; the imprint is compared with a digest computed through the same NID.
TEST_F(TspRequestTest, GostDigestThroughTheEngine) {
    const openssl::TsReqPtr request = createTsRequestInternal(
        "data", DATA_FORMAT_PLAIN, NID_id_GostR3411_2012_256, boost::none, {}, {});
    const std::string text = queryText(request.get());
    EXPECT_NE(text.find("Hash Algorithm: "), std::string::npos) << text;
    Bytes expected(32);
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("data", 4, expected.data(), &length,
                         EVP_get_digestbynid(NID_id_GostR3411_2012_256), nullptr),
              1);
    EXPECT_EQ(imprintHex(text), hexOf(expected));
}

// A format outside the enum is refused without a comment. Bad Base64, a wrong hex separator, an
// undefined digest, and a malformed policy or extension OID are each refused with their own
// exception type.
TEST_F(TspRequestTest, RefusedInputs) {
    EXPECT_EQ(commentOf<BadParamsException>([] {
                  createTsRequestInternal("x", static_cast<DataFormat>(3), NID_sha256, boost::none,
                                          {}, {});
              }),
              "<none>");
    EXPECT_THROW(
        createTsRequestInternal("!!!!", DATA_FORMAT_BASE64, NID_sha256, boost::none, {}, {}),
        Base64DecodeException);
    EXPECT_THROW(
        createTsRequestInternal("0a-ff", DATA_FORMAT_HASH, NID_sha256, boost::none, {}, {}),
        BadParamsException);
    EXPECT_THROW(createTsRequestInternal("x", DATA_FORMAT_PLAIN, NID_undef, boost::none, {}, {}),
                 OpensslException);
    EXPECT_THROW(createTsRequestInternal("x", DATA_FORMAT_PLAIN, NID_sha256,
                                         std::string("not an oid"), {}, {}),
                 OpensslException);
    EXPECT_THROW(createTsRequestInternal("x", DATA_FORMAT_PLAIN, NID_sha256, boost::none,
                                         {{"bad oid", {false, {0x05, 0x00}}}}, {}),
                 OpensslException);
}

// Checks bodies directly, without a server. Bodies that fail to decode carry OpenSSL's "error:"
// text in their comment.
TEST(TsaReplyCheckTest, BodiesThatAreNotGrantedReplies) {
    EXPECT_THROW(checkTsaReply({}), EmptyResponseBodyException);
    for (const Bytes& body : {Bytes{0x30, 0x03, 0x02, 0x01}, Bytes{0x00}, Bytes(100, 0xFF)}) {
        try {
            checkTsaReply(body);
            ADD_FAILURE() << "accepted";
        } catch (const DeserializeResponseBodyErrorException& e) {
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_NE(comment->find("error:"), std::string::npos) << *comment;
        }
    }
    // status rejection (2) with a status string and no token.
    const Bytes rejection = {0x30, 0x0B, 0x30, 0x09, 0x02, 0x01, 0x02,
                             0x30, 0x04, 0x0C, 0x02, 'n',  'o'};
    EXPECT_THROW(checkTsaReply(rejection), TsTokenMissedException);
    // granted (0) without a token does not even decode.
    EXPECT_THROW(checkTsaReply({0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x00}),
                 DeserializeResponseBodyErrorException);
    // This test has no fixture, so here it checks that none of the refusals left anything on the
    // OpenSSL error queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}
