// How every program of the project answers its command line, as Linux programs do: "--help" (or
// "-h") prints the usage on standard output and exits 0, "--version" prints the name and the
// version, and a wrong command line prints what is wrong and the usage on standard error and
// exits 2. Used by tvlink, tvplugin-host, tvcrypt, softtoken-util and tvgost-token.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "tv/version.h"

namespace tv::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

inline bool isHelp(std::string_view argument) {
    return argument == "--help" || argument == "-h";
}

inline bool isVersion(std::string_view argument) {
    return argument == "--version";
}

// The usage on standard output; the exit code of a "--help" answer.
inline int printHelp(std::string_view usage) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return kExitOk;
}

// The version is the project's unless the program has one of its own.
inline int printVersion(const char* program, const char* version = TV_VERSION) {
    std::printf("%s (Tavinel) %s\n", program, version);
    return kExitOk;
}

// "<program>: <problem>" and the usage on standard error; the exit code of a wrong command line.
inline int usageError(const char* program, std::string_view problem, std::string_view usage) {
    std::fprintf(stderr, "%s: %.*s\n", program, static_cast<int>(problem.size()), problem.data());
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    return kExitUsage;
}

// The exit code of a program that is done, given what it would be: 1 when what the program
// printed did not reach standard output (a full disk, a closed pipe), told on standard error as
// "<program>: cannot write standard output: <reason>". For the programs' last step.
inline int finishStandardOutput(const char* program, int status) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                     errno != 0 ? std::strerror(errno) : "write error");
        return 1;
    }
    return status;
}

// The confirmation of a lasting change a command has made (a token, a key pair), written at once.
// One that cannot be written (a full disk, a pipe whose reader has gone) is told on standard error
// and fails nothing, nor does SIGPIPE end the process for it: the change is made, and a script
// that took the command for failed would make it again and fail ("already holds"). What was
// printed before it goes first, and still fails the program if it is lost.
inline void printConfirmation(const char* program, std::string_view text) {
    sigset_t pipe;
    sigset_t before;
    sigset_t pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    // One that came from elsewhere stays for its time.
    const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    std::fflush(stdout);
    int error = 0;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t wrote = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (wrote == 0 || errno != EINTR) {
            error = wrote == 0 ? EIO : errno;
        }
    }
    if (error != 0) {
        std::fprintf(stderr,
                     "%s: cannot write standard output: %s; the command is done all the same\n",
                     program, std::strerror(error));
    }
    if (!pendingBefore) {
        // The SIGPIPE of a write above, if any, goes unanswered.
        const timespec none{0, 0};
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// What a program that takes a command answers before it reads one: no argument is a wrong command
// line, "--help" and "--version" are answered. The exit code when one of these ends the program.
inline std::optional<int> answerBeforeCommand(int argc, char* const argv[], const char* program,
                                              std::string_view usage) {
    if (argc < 2) {
        return usageError(program, "no command given", usage);
    }
    if (isHelp(argv[1])) {
        return printHelp(usage);
    }
    if (isVersion(argv[1])) {
        return printVersion(program);
    }
    return std::nullopt;
}

}  // namespace tv::cli
