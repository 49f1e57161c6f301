// tvcrypt: a command-line face of tv_crypt for the demo and for cross-checks with other tools.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "command.h"
#include "tv/command_line.h"

namespace tvcrypt {
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> registry;
    return registry;
}
}  // namespace tvcrypt

namespace {

constexpr const char* kProgram = "tvcrypt";

std::string usage() {
    std::string text =
        "usage: tvcrypt COMMAND [arguments]\n"
        "       tvcrypt --help | --version\n"
        "commands:\n";
    for (const auto& [name, command] : tvcrypt::commands()) {
        text += "  " + name + " " + command.usage + "\n";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tv::cli::answerBeforeCommand(argc, argv, kProgram, usage())) {
        return *answered;
    }
    const std::string command = argv[1];
    const auto found = tvcrypt::commands().find(command);
    if (found == tvcrypt::commands().end()) {
        return tv::cli::usageError(kProgram, "unknown command " + command, usage());
    }
    int status = 1;
    try {
        status = found->second.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvcrypt: %s\n", e.what());
    }
    // What the command printed must have reached standard output (a full disk, a closed pipe).
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tvcrypt %s: cannot write standard output: %s\n", command.c_str(),
                     errno != 0 ? std::strerror(errno) : "write error");
        return 1;
    }
    return status;
}
