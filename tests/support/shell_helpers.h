// Running a command, for the token library's, the GOST engine's, the core's and the plug-ins'
// tests (test_util.h brings it into the core's tests).
#pragma once

#include <array>
#include <cstdio>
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

}  // namespace p11test
