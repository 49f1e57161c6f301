// tvcrypt: a command-line face of tv_crypt for the demo and for cross-checks with other tools.
#include <cstdio>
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
    try {
        return found->second.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvcrypt: %s\n", e.what());
        return 1;
    }
}
