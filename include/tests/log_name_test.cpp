// Names from outside as log lines show them: every control character, line separator, backslash
// and byte that is not well-formed UTF-8 written as \xNN; other text, any script, as it is.
#include <gtest/gtest.h>

#include <string>

#include "tv/log_name.h"

namespace {

TEST(LogName, EscapesWhatCouldEndALineOrMoveTheCursor) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"plain-name.pem", "plain-name.pem"},
        {"caf\xc3\xa9 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x82\xac \xf0\x9f\x94\x91",
         "caf\xc3\xa9 \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"a\nb\r\tc\x1b[2J\x7f", "a\\x0ab\\x0d\\x09c\\x1b[2J\\x7f"},
        {"back\\slash", "back\\x5cslash"},
        {"nel\xc2\x85 csi\xc2\x9b", "nel\\xc2\\x85 csi\\xc2\\x9b"},  // C1 as UTF-8
        {"raw\x9b[31m", "raw\\x9b[31m"},                             // C1 as a raw byte
        {"ls\xe2\x80\xa8 ps\xe2\x80\xa9", "ls\\xe2\\x80\\xa8 ps\\xe2\\x80\\xa9"},  // U+2028, U+2029
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                              // past U+10FFFF
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                                       // a surrogate
        {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},                     // overlong forms
        {"cut \xe2\x82", "cut \\xe2\\x82"},                                        // cut short
        {"\xff\xfe", "\\xff\\xfe"},
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tv::logName(c.name), c.shown) << c.shown;
    }
}

}  // namespace
