// Child processes for tests.
#include "support/child-process.h"

#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir) {
    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The dup2 copy on descriptor 1 drops
    // that flag and is the only one the program keeps.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipeFds[1], 1);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 2);
        // Exit code 127 covers both a folder that can't be entered and a failed execvp, and finish
        // reports it in the status.
        if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
            ::_exit(127);
        }
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // With the parent's write end closed, reads on m_out reach end of file once the child closes
    // its standard output.
    m_out = pipeFds[0];
    // The read end is closed here because a throwing constructor never runs the destructor.
    if (m_pid < 0) {
        ::close(m_out);
        throw std::runtime_error("fork");
    }
}

ChildProcess::~ChildProcess() {
    // finish sets m_pid to -1, so a child already reaped is neither signalled nor waited for
    // again.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0) {
        ::close(m_out);
    }
}

bool ChildProcess::waitForLine(const std::string& text) {
    std::string line;
    char c;
    // Reading one byte at a time takes nothing past the matched line from the pipe. A last line
    // without a newline is never checked.
    while (::read(m_out, &c, 1) == 1) {
        if (c == '\n') {
            if (line.find(text) != std::string::npos) {
                return true;
            }
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return false;
}

std::string ChildProcess::finish(int* status) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(m_out, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    int st = 0;
    ::waitpid(m_pid, &st, 0);
    m_pid = -1;
    if (status != nullptr) {
        *status = st;
    }
    return out;
}
