// Bytes as hexadecimal text and back: the one encoder and decoder of the tree, for the page's
// key ids and handles (pairs joined by ":"), the software token's files and ids, tvcrypt's key
// files, the proxy's percent escapes and the tests' expected values.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::hex {

enum class Letters { lower, upper };

// Appends the two digits of `byte` to `text` (any string type, a wiping one for secrets).
template <typename Text>
void appendByte(Text& text, unsigned char byte, Letters letters = Letters::lower) {
    const char* digits = letters == Letters::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

// Two digits a byte, `separator` between them unless it is '\0'.
template <typename Text = std::string, typename Iterator>
Text encode(Iterator begin, Iterator end, char separator = '\0', Letters letters = Letters::lower) {
    Text text;
    for (Iterator it = begin; it != end; ++it) {
        if (separator != '\0' && it != begin) {
            text += separator;
        }
        appendByte(text, static_cast<unsigned char>(*it), letters);
    }
    return text;
}

template <typename Text = std::string, typename Bytes>
Text encode(const Bytes& bytes, char separator = '\0', Letters letters = Letters::lower) {
    return encode<Text>(std::begin(bytes), std::end(bytes), separator, letters);
}

// The value of a digit of either case; -1 for any other character.
constexpr int digitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Pairs of digits of either case, `separator` between pairs unless it is '\0' (then none); no
// value for anything else: an odd digit, another character, a separator missing or out of place.
// `Bytes` is any container of bytes (a wiping one for secrets).
template <typename Bytes = std::vector<unsigned char>>
std::optional<Bytes> decode(std::string_view text, char separator = '\0') {
    const std::size_t step = separator == '\0' ? 2 : 3;
    if (!text.empty() && (text.size() + step - 2) % step != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    for (std::size_t at = 0; at < text.size(); at += step) {
        const int high = digitValue(text[at]);
        const int low = digitValue(text[at + 1]);
        if (high < 0 || low < 0 ||
            (step == 3 && at + 2 < text.size() && text[at + 2] != separator)) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<typename Bytes::value_type>(high << 4 | low));
    }
    return bytes;
}

}  // namespace tv::hex
