// Command registry of the tvcrypt demo: each command file registers itself with a static
// CommandRegistrar, so commands are added without touching main.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tvcrypt {

using CommandFn = std::function<int(const std::vector<std::string>& args)>;

struct Command {
    std::string usage;
    CommandFn run;
};

std::map<std::string, Command>& commands();

struct CommandRegistrar {
    CommandRegistrar(const std::string& name, const std::string& usage, CommandFn run) {
        commands()[name] = Command{usage, std::move(run)};
    }
};

}  // namespace tvcrypt
