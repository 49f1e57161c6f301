/*
 * Converts object identifiers between dotted text and a DER OBJECT IDENTIFIER with a one-byte
 * length. oidToDer splits the text on dots, folds the first two arcs into one value and writes
 * each value in base 128. oidFromDer reverses this and rebuilds the first two arcs from the folded
 * value.
 */
#include "oid_util.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace softtoken {

Bytes oidToDer(const std::string& dotted) {
    std::vector<unsigned long> arcs;
    std::stringstream ss(dotted);
    std::string part;
    while (std::getline(ss, part, '.')) {
        // Each part must be a non-empty run of decimal digits, so "1..2", "1.2." and "-1" are
        // refused.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
            throw std::invalid_argument("bad OID");
        }
        arcs.push_back(std::stoul(part));
    }
    if (arcs.size() < 2 || arcs[0] > 2) {
        throw std::invalid_argument("bad OID");
    }
    Bytes body;
    // Writes v as base-128 digits, most significant first, with the high bit set on every byte but
    // the last; e.g. 643 = 5*128 + 3 becomes 85 03.
    auto put = [&body](unsigned long v) {
        unsigned char tmp[10];
        int n = 0;
        do {
            tmp[n++] = static_cast<unsigned char>(v & 0x7f);
            v >>= 7;
        } while (v != 0);
        while (n > 0) {
            --n;
            body.push_back(static_cast<unsigned char>(tmp[n] | (n > 0 ? 0x80 : 0)));
        }
    };
    // The first two arcs share one value; e.g. "1.2" gives 1*40 + 2 = 42 = 0x2A.
    put(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) {
        put(arcs[i]);
    }
    // Only the short length form is written, so the body may hold at most 127 bytes.
    if (body.size() > 127) {
        throw std::invalid_argument("OID too long");
    }
    Bytes out(body.size() + 2);
    out[0] = 0x06;
    out[1] = static_cast<unsigned char>(body.size());
    std::copy(body.begin(), body.end(), out.begin() + 2);
    return out;
}

std::string oidFromDer(const Bytes& der) {
    // Requires tag 06, a short-form length that matches the remaining bytes exactly, and at least
    // one body byte.
    if (der.size() < 3 || der[0] != 0x06 || der[1] != der.size() - 2 || der[1] > 127) {
        throw std::invalid_argument("not a DER OID");
    }
    std::vector<unsigned long> values;
    unsigned long v = 0;
    for (size_t i = 2; i < der.size(); ++i) {
        // Refuses a value whose next 7-bit shift could push set bits out of unsigned long.
        if (v > (~0UL >> 8)) {
            throw std::invalid_argument("OID arc too large");
        }
        v = (v << 7) | (der[i] & 0x7f);
        if ((der[i] & 0x80) == 0) {
            values.push_back(v);
            v = 0;
        } else if (i + 1 == der.size()) {
            throw std::invalid_argument("truncated OID");
        }
    }
    std::string out;
    // A folded value below 80 splits as v/40 and v%40 (42 gives 1.2); from 80 up the first arc is
    // 2 (100 gives 2.20).
    const unsigned long first = values[0] < 80 ? values[0] / 40 : 2;
    out = std::to_string(first) + "." + std::to_string(values[0] - first * 40);
    for (size_t i = 1; i < values.size(); ++i) {
        out += "." + std::to_string(values[i]);
    }
    return out;
}

}  // namespace softtoken
