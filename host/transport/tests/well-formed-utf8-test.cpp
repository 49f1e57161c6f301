// Mending of outgoing text: well-formed UTF-8 unchanged, each maximal ill-formed subpart one
// U+FFFD (the cases follow the Unicode Standard's examples of that practice).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "src/well-formed-utf8.h"

namespace {

const std::string kR = "\xEF\xBF\xBD";

TEST(WellFormedUtf8, KeepsWellFormedText) {
    const std::string text = std::string("ascii \x01\x7F ") + "\xC2\x80\xDF\xBF" +
                             "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF" +
                             "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF" + std::string(1, '\0') + "end";
    EXPECT_EQ(wellFormedUtf8(text), text);
    EXPECT_EQ(wellFormedUtf8(""), "");
}

TEST(WellFormedUtf8, ReplacesEachMaximalIllFormedSubpart) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"lone continuation bytes",
         "a\x80\xBF"
         "b",
         "a" + kR + kR + "b"},
        {"bytes never in UTF-8", "\xC0\xC1\xF5\xFF", kR + kR + kR + kR},
        {"overlong two bytes", "\xC0\xAF", kR + kR},
        {"overlong three bytes", "\xE0\x80\xAF", kR + kR + kR},
        {"surrogate", "\xED\xA0\x80", kR + kR + kR},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kR + kR + kR + kR},
        {"truncated sequences",
         "\xE1\x80"
         "x\xF1\x80\x80"
         "y\xC3",
         kR + "x" + kR + "y" + kR},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" + kR},
        {"lead followed by a lead", "\xC3\xC3\xA9", kR + "\xC3\xA9"},
        {"the standard's example",
         "a\xF1\x80\x80\xE1\x80\xC2"
         "b\x80"
         "c\x80\xBF"
         "d",
         "a" + kR + kR + kR + "b" + kR + "c" + kR + kR + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wellFormedUtf8(c.in), c.out) << c.name;
        // What comes out is what the frame writer's JSON library takes as UTF-8.
        EXPECT_NO_THROW((void)nlohmann::json(wellFormedUtf8(c.in)).dump()) << c.name;
    }
}

}  // namespace
