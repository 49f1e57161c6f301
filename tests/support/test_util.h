// Small helpers of the core's and the plug-ins' tests: running an outside program
// (shell_helpers.h's), scratch folders (test-folder.h's), digests and hexadecimal text, files.
#pragma once

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/shell_helpers.h"
#include "support/test-folder.h"

namespace coretest {

// The first word of a tool's output: the digest in rhash's and openssl dgst -r's layout.
inline std::string firstWord(const std::string& output) {
    std::istringstream words(output);
    std::string word;
    words >> word;
    return word;
}

// "0a:1b:..." as "0a1b...".
inline std::string plainHex(std::string colonHex) {
    colonHex.erase(std::remove(colonHex.begin(), colonHex.end(), ':'), colonHex.end());
    return colonHex;
}

using p11test::run;
using p11test::runCommand;
using p11test::RunResult;
using testing_support::makeTestFolder;

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace coretest
