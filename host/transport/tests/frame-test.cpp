// Framing table: lengths, short reads, limits, strict JSON, and the written bytes.
#include <gtest/gtest.h>
#include <thrift/transport/TTransportException.h>

#include <sstream>

#include "frame.h"
#include "host-exception.h"

namespace {

// Length word in the little-endian order that readFrame decodes.
std::string le32(uint32_t n) {
    return std::string{char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF),
                       char(n >> 24 & 0xFF)};
}

// A frame whose length word matches its body exactly.
std::string frame(const std::string& body) {
    return le32(static_cast<uint32_t>(body.size())) + body;
}

enum class Outcome { value, end, json_error, eof_error, too_large };

struct ReadCase {
    const char* name;
    std::string input;
    Outcome outcome;
};

// A number written with a fraction is read exactly: an integer when it is one, never an integer a
// double rounded it to.
TEST(ReadFrame, NumbersAreReadExactly) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold. The test expects it read as that
    // exact unsigned integer even though it is written with ".0".
    std::istringstream in(frame("[9007199254740993.0, 1.0000000000000000001]"));
    const auto value = readFrame(in);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->at(0).is_number_unsigned());
    EXPECT_EQ(value->at(0).get<uint64_t>(), 9007199254740993u);
    // The second number's fraction is beyond a double's precision, but it stays a float and is not
    // turned into the integer 1.
    EXPECT_TRUE(value->at(1).is_number_float());
}

TEST(ReadFrame, Table) {
    // "three length bytes" must end cleanly rather than fail, and "zero length" fails as JSON
    // because the body is empty. The all-ones length must be refused before any body is read.
    const ReadCase cases[] = {
        {"empty input", "", Outcome::end},
        {"three length bytes", std::string("\x05\x00\x00", 3), Outcome::end},
        {"zero length", le32(0), Outcome::json_error},
        {"value", frame(R"({"type":1})"), Outcome::value},
        {"trailing white space", frame("{\"type\":1}  \n\t"), Outcome::value},
        {"trailing byte", frame(R"({"type":1}x)"), Outcome::json_error},
        {"two values", frame(R"({"type":1}{})"), Outcome::json_error},
        {"invalid JSON", frame(R"({"type":)"), Outcome::json_error},
        {"body shorter than length", le32(20) + R"({"type":1})", Outcome::eof_error},
        {"length only", le32(2), Outcome::eof_error},
        {"over the limit", le32(kMaxFrameSize + 1) + "{}", Outcome::too_large},
        {"length word all ones", le32(0xFFFFFFFF), Outcome::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.input);
        switch (c.outcome) {
            case Outcome::value:
                // Every value case holds the same object, so one expected value serves them all.
                EXPECT_EQ(readFrame(in), nlohmann::json({{"type", 1}}));
                break;
            case Outcome::end:
                EXPECT_FALSE(readFrame(in).has_value());
                break;
            case Outcome::json_error:
                EXPECT_THROW(readFrame(in), nlohmann::json::exception);
                break;
            case Outcome::eof_error:
                // A try/catch is used here and not EXPECT_THROW, so that the message text can be
                // checked as well.
                try {
                    readFrame(in);
                    ADD_FAILURE() << "no exception";
                } catch (const RuntimeException& e) {
                    EXPECT_STREQ(e.what(), "FixedLengthSource: unexpected EOF");
                }
                break;
            case Outcome::too_large:
                try {
                    readFrame(in);
                    ADD_FAILURE() << "no exception";
                } catch (const RuntimeException& e) {
                    EXPECT_STREQ(e.what(), "Native-messaging frame too large");
                }
                break;
        }
    }
}

TEST(ReadFrame, LimitIsInclusiveAndFramesFollowEachOther) {
    // The two quotes bring the body to exactly kMaxFrameSize bytes, which tests that the limit is
    // inclusive. The single trailing byte after the second frame reads as end of input.
    const std::string big = "\"" + std::string(kMaxFrameSize - 2, 'a') + "\"";
    std::istringstream in(frame(big) + frame("[1]") + "\x01");
    EXPECT_EQ(readFrame(in)->get<std::string>().size(), kMaxFrameSize - 2);
    EXPECT_EQ(readFrame(in), nlohmann::json::array({1}));
    EXPECT_FALSE(readFrame(in).has_value());
}

std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ReadFrame, NestingIsBoundedWhenTheFrameIsRead) {
    // The object counts as one level, so kMaxJsonDepth - 1 arrays inside it also reach exactly
    // kMaxJsonDepth, the deepest accepted.
    std::istringstream in(frame(nested(kMaxJsonDepth)) +
                          frame(R"({"a":)" + nested(kMaxJsonDepth - 1) + "}"));
    EXPECT_TRUE(readFrame(in).has_value());
    EXPECT_TRUE(readFrame(in).has_value());
    // One level more, and 100,000 levels (200 KB, under the frame limit): refused, not parsed
    // into a value whose re-serialisation would overflow the stack.
    for (const int depth : {kMaxJsonDepth + 1, 100000}) {
        SCOPED_TRACE(depth);
        std::istringstream deep(frame(nested(depth)));
        try {
            readFrame(deep);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "Native-messaging frame nested too deeply");
        }
    }
}

TEST(WriteFrame, CompactSortedUtf8) {
    std::ostringstream out;
    // The pairs form an object, and the dump puts its keys in byte order, not insertion order.
    writeFrame(out, nlohmann::json{{"type", 2}, {"channel", 0}, {"payload", {1, "Жx"}}});
    const std::string body = R"({"channel":0,"payload":[1,"Жx"],"type":2})";
    EXPECT_EQ(out.str(), frame(body));
    // Ж takes two bytes in UTF-8, so the 41 characters make 42 bytes, and the length word counts
    // bytes.
    EXPECT_EQ(body.size(), 42u);  // bytes, not characters
}

TEST(WriteFrame, Failures) {
    std::ostringstream out;
    // The byte 0xFF can never occur in UTF-8, so dump throws before any size check or write.
    EXPECT_THROW(writeFrame(out, nlohmann::json(std::string("\xFF"))), nlohmann::json::exception);
    // With its quotes this string dumps two bytes over the limit. FrameTooLargeException derives
    // from RuntimeException.
    EXPECT_THROW(writeFrame(out, nlohmann::json(std::string(kMaxFrameSize, 'a'))),
                 RuntimeException);
    // Neither failure wrote a single byte, not even the length word.
    EXPECT_EQ(out.str(), "");

    std::ostringstream broken;
    // Writes to an already bad stream do nothing and leave it bad, so writeFrame ends in
    // END_OF_FILE.
    broken.setstate(std::ios::badbit);
    try {
        writeFrame(broken, nlohmann::json::object());
        ADD_FAILURE() << "no exception";
    } catch (const apache::thrift::transport::TTransportException& e) {
        EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::END_OF_FILE);
    }
}

}  // namespace
