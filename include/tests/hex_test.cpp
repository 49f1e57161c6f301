// The hexadecimal form of bytes: what is written with and without a separator, in either case,
// and which texts are read back and which refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tv/hex.h"
#include "tv/secure_bytes.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HexTest, WritesTwoDigitsAByte) {
    const Bytes bytes{0x00, 0x0a, 0xff, 0x10};
    EXPECT_EQ(tv::hex::encode(bytes), "000aff10");
    EXPECT_EQ(tv::hex::encode(bytes, ':'), "00:0a:ff:10");
    EXPECT_EQ(tv::hex::encode(bytes, '-', tv::hex::Letters::upper), "00-0A-FF-10");
    EXPECT_EQ(tv::hex::encode(Bytes{}, ':'), "");
    EXPECT_EQ(tv::hex::encode(std::string("\x7f\x80", 2)), "7f80");
    EXPECT_EQ(tv::hex::encode<tv::SecureString>(bytes), "000aff10");
}

TEST(HexTest, ReadsWhatItWritesAndRefusesTheRest) {
    struct Case {
        std::string text;
        char separator;
        std::optional<Bytes> bytes;
    };
    const Case cases[] = {
        {"", '\0', Bytes{}},
        {"", ':', Bytes{}},
        {"000aFF10", '\0', Bytes{0x00, 0x0a, 0xff, 0x10}},
        {"00:0a:FF:10", ':', Bytes{0x00, 0x0a, 0xff, 0x10}},
        {"7f", ':', Bytes{0x7f}},
        {"0", '\0', std::nullopt},  // an odd digit
        {"0a1", '\0', std::nullopt},
        {"0g", '\0', std::nullopt},  // not a digit
        {" 0a", '\0', std::nullopt},
        {"0a:", ':', std::nullopt},  // a separator out of place
        {":0a", ':', std::nullopt},
        {"0a-0b", ':', std::nullopt},  // another separator
        {"0a0b", ':', std::nullopt},   // none
        {"0a:0b", '\0', std::nullopt},
        {"0a:0b:c", ':', std::nullopt},
        {std::string("0\0", 2), '\0', std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tv::hex::decode(c.text, c.separator), c.bytes) << '"' << c.text << '"';
    }
    const auto secret = tv::hex::decode<tv::SecureBytes>("c0ffee");
    ASSERT_TRUE(secret);
    EXPECT_EQ(Bytes(secret->begin(), secret->end()), (Bytes{0xc0, 0xff, 0xee}));
}

}  // namespace
