// Running a command and making a private temporary folder, for the token library's, the GOST
// engine's, the core's and the plug-ins' tests (test_util.h brings them into the core's tests).
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace p11test {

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

// The command's output and error output together.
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

}  // namespace p11test
