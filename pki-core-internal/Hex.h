// Bytes as lower-case hexadecimal pairs joined by ":" ("0a:ff:10"), the form the page sees key
// ids, certificate handles and other binary values in, and back.
#pragma once

#include <string>
#include <vector>

#include "tv/hex.h"

template <typename Iterator>
std::string toHex(Iterator begin, Iterator end) {
    return tv::hex::encode(begin, end, ':');
}

// Pairs of hexadecimal digits (either case) joined by ":"; anything else throws
// BadParamsException ("Cant decode hex string").
std::vector<unsigned char> fromHexBytes(const std::string& text);

template <typename Container>
Container fromHex(const std::string& text) {
    const std::vector<unsigned char> bytes = fromHexBytes(text);
    return Container(bytes.begin(), bytes.end());
}
