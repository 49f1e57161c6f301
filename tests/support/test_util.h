// Small helpers of the core's and the plug-ins' tests: running an outside program, private
// temporary folders, files.
#pragma once

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

// The command's standard output (standard error too when asked), and its exit status.
struct RunResult {
    std::string output;
    int status = -1;
};

inline RunResult runCommand(const std::string& command, bool withErrors = true) {
    RunResult result;
    FILE* pipe = popen((command + (withErrors ? " 2>&1" : "")).c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer;
    size_t got;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.output.append(buffer.data(), got);
    }
    result.status = pclose(pipe);
    return result;
}

inline std::string run(const std::string& command) {
    return runCommand(command).output;
}

// A new folder named after the prefix under TV_TEST_TMP (or /tmp), or "" when none can be made.
inline std::string tempDir(const std::string& prefix) {
    const char* base = std::getenv("TV_TEST_TMP");
    const std::string parent = base != nullptr ? base : "/tmp";
    run("mkdir -p '" + parent + "'");
    std::string pattern = parent + "/" + prefix + ".XXXXXX";
    const char* made = mkdtemp(pattern.data());
    return made != nullptr ? made : "";
}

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
