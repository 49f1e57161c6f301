// Structured fuzz inputs: one input carries several named parts (files of a folder, the pieces of
// a request), each started by a line "@<name>" at the start of the input or after a line break:
//   @file
//   <bytes>
//   @link 0
// A part's body runs to the next such line; bytes before the first one are ignored. Mutations
// then change one part's bytes without shifting the others, and a dictionary holding the names
// lets the fuzzer add, drop and reorder parts. Used by the fuzz targets of folders and of calls
// with several arguments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvfuzz {

struct Section {
    std::string_view name;      // the line after "@" up to its first blank
    std::string_view argument;  // the rest of that line after the blank, if any
    std::string_view body;
};

// Where the part after `from` begins: an "@" at `from` or after a line break; npos for none.
inline size_t nextSectionStart(std::string_view input, size_t from) {
    if (from < input.size() && input[from] == '@') {
        return from;
    }
    const size_t found = input.find("\n@", from);
    return found == std::string_view::npos ? found : found + 1;
}

inline std::vector<Section> splitSections(std::string_view input) {
    std::vector<Section> sections;
    size_t start = nextSectionStart(input, 0);
    while (start != std::string_view::npos) {
        const size_t lineEnd = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start + 1, lineEnd - start - 1);
        const size_t blank = line.find(' ');
        Section section;
        section.name = line.substr(0, blank);
        if (blank != std::string_view::npos) {
            section.argument = line.substr(blank + 1);
        }
        const size_t bodyStart = std::min(lineEnd + 1, input.size());
        const size_t next = nextSectionStart(input, bodyStart);
        // The line break before the next part belongs to neither.
        const size_t bodyEnd = next == std::string_view::npos ? input.size()
                               : next == bodyStart            ? bodyStart
                                                              : next - 1;
        section.body = input.substr(bodyStart, bodyEnd - bodyStart);
        sections.push_back(section);
        start = next;
    }
    return sections;
}

inline std::vector<Section> splitSections(const uint8_t* data, size_t size) {
    return splitSections(std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace tvfuzz
