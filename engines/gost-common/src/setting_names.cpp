// Forms of a setting's name.
#include "gost-common/setting_names.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace engine_settings {
namespace {

// A name without case and separators ("Rand-Token" → "randtoken").
std::string folded(std::string_view name) {
    std::string out;
    for (const unsigned char c : name) {
        if (std::isalnum(c) != 0) {
            out += static_cast<char>(std::tolower(c));
        }
    }
    return out;
}

// The words of a name (parted by anything but letters and digits), folded and sorted.
std::vector<std::string> sortedWords(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    for (const unsigned char c : name) {
        if (std::isalnum(c) != 0) {
            word += static_cast<char>(std::tolower(c));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    std::sort(words.begin(), words.end());
    return words;
}

// Levenshtein distance of two short names.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

bool isFormOfName(std::string_view given, std::string_view name) {
    const std::string foldedGiven = folded(given);
    const std::string foldedName = folded(name);
    if (foldedGiven.empty()) {
        return false;
    }
    return foldedGiven.find(foldedName) != std::string::npos ||
           editDistance(foldedGiven, foldedName) <= 2 || sortedWords(given) == sortedWords(name);
}

}  // namespace engine_settings
