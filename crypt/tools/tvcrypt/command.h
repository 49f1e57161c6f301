// Command registry of the tvcrypt demo: each command file registers itself with a static
// CommandRegistrar, so commands are added without touching main. main reads every command's
// command line the same way: its options (those that take a value, "--help"), "--" before files
// whose names start with "-", and the number of files.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tvcrypt {

// A command line as main read it: each option's value and the files, in order.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> files;
};

using CommandFn = std::function<int(const Arguments& args)>;

struct Command {
    std::string usage;                      // what follows "tvcrypt <command>" in the usage
    std::vector<std::string> valueOptions;  // the options it takes, each with a value
    size_t files;                           // how many files it takes
    CommandFn run;
};

std::map<std::string, Command>& commands();

// A wrong command line that a command finds itself: what is wrong and the command's usage on
// standard error; the exit code 2.
int usageError(const std::string& command, const std::string& problem);

struct CommandRegistrar {
    CommandRegistrar(const std::string& name, Command command) {
        commands()[name] = std::move(command);
    }
};

}  // namespace tvcrypt
