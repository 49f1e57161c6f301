// Bytes as lower-case hexadecimal pairs joined by ":" ("0a:ff:10"), the form the page sees key
// ids, certificate handles and other binary values in, and back.
#pragma once

#include <iterator>
#include <string>
#include <vector>

template <typename Iterator>
std::string toHex(Iterator begin, Iterator end) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (Iterator it = begin; it != end; ++it) {
        const auto byte = static_cast<unsigned char>(*it);
        if (!text.empty()) {
            text += ':';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Pairs of hexadecimal digits (either case) joined by ":"; anything else throws
// BadParamsException ("Cant decode hex string").
std::vector<unsigned char> fromHexBytes(const std::string& text);

template <typename Container>
Container fromHex(const std::string& text) {
    const std::vector<unsigned char> bytes = fromHexBytes(text);
    return Container(bytes.begin(), bytes.end());
}
