// PEM armour removal by a single scan: a begin line is "-----BEGIN" + label + "-----", where the
// label is letters without "-" or with single "-" between them (what the line leaves once its
// blanks are gone); the end line likewise.
#include "PemText.h"

#include <algorithm>

namespace {

constexpr char kDashes[] = "-----";

// The end of "-----<word><label>-----" starting at at, or npos when none starts there.
size_t armourLineEnd(const std::string& text, size_t at, const std::string& word) {
    if (text.compare(at, 5, kDashes) != 0 || text.compare(at + 5, word.size(), word) != 0) {
        return std::string::npos;
    }
    size_t i = at + 5 + word.size();
    const size_t n = text.size();
    while (i < n && text[i] != '-') {
        ++i;
    }
    while (i + 1 < n && text[i] == '-' && text[i + 1] != '-') {
        i += 2;
        while (i < n && text[i] != '-') {
            ++i;
        }
    }
    return text.compare(i, 5, kDashes) == 0 ? i + 5 : std::string::npos;
}

bool isClassicSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string stripPemArmour(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), isClassicSpace), text.end());
    // Everything up to and including the last begin line.
    for (size_t at = text.rfind("-----BEGIN"); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind("-----BEGIN", at - 1)) {
        const size_t end = armourLineEnd(text, at, "BEGIN");
        if (end != std::string::npos) {
            text.erase(0, end);
            break;
        }
    }
    // The first end line that is left and everything after it.
    for (size_t at = text.find("-----END"); at != std::string::npos;
         at = text.find("-----END", at + 1)) {
        if (armourLineEnd(text, at, "END") != std::string::npos) {
            text.erase(at);
            break;
        }
    }
    return text;
}
