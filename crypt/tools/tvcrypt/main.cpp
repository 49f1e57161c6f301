// tvcrypt: a command-line face of tv_crypt for the demo and for cross-checks with other tools.
#include <cstdio>
#include <exception>

#include "command.h"

namespace tvcrypt {
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> registry;
    return registry;
}
}  // namespace tvcrypt

static void usage() {
    std::fprintf(stderr, "usage: tvcrypt <command> [arguments]\ncommands:\n");
    for (const auto& [name, command] : tvcrypt::commands()) {
        std::fprintf(stderr, "  %s %s\n", name.c_str(), command.usage.c_str());
    }
}

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const auto found = tvcrypt::commands().find(argv[1]);
    if (found == tvcrypt::commands().end()) {
        usage();
        return 2;
    }
    try {
        return found->second.run(std::vector<std::string>(argv + 2, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvcrypt: %s\n", e.what());
        return 1;
    }
}
