// A program started for a test (openssl s_server, curl): its standard output is read through a
// pipe; the destructor ends it (SIGTERM) and reaps it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& workDir = "");
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Reads standard output until a line containing text appears; false at end of output.
    bool waitForLine(const std::string& text);
    // Reads standard output to its end and waits for the exit; returns the output.
    std::string finish(int* status = nullptr);

private:
    pid_t m_pid = -1;
    int m_out = -1;
};
