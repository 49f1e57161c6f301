// tvcrypt: a command-line face of tv_crypt for the demo and for cross-checks with other tools.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "command.h"
#include "tv/command_line.h"
#include "tv/standard_descriptors.h"

namespace tvcrypt {
// A function-local static, so registrars in other files can add to it during static
// initialisation, whatever the order those files run in.
std::map<std::string, Command>& commands() {
    static std::map<std::string, Command> registry;
    return registry;
}

namespace {
std::string commandUsage(const std::string& name) {
    // at() throws for an unregistered name. usageError is called with the running command's own
    // name, which is registered.
    return "usage: tvcrypt " + name + " " + commands().at(name).usage + "\n";
}
}  // namespace

int usageError(const std::string& command, const std::string& problem) {
    return tv::cli::usageError(("tvcrypt " + command).c_str(), problem, commandUsage(command));
}
}  // namespace tvcrypt

namespace {

constexpr const char* kProgram = "tvcrypt";

// Lists every registered command in name order, the order std::map iterates in.
std::string usage() {
    std::string text =
        "usage: tvcrypt COMMAND [arguments]\n"
        "       tvcrypt --help | --version\n"
        "       tvcrypt COMMAND --help\n"
        "commands (\"--\" before a file whose name starts with \"-\"):\n";
    for (const auto& [name, command] : tvcrypt::commands()) {
        text += "  " + name + " " + command.usage + "\n";
    }
    return text;
}

// The command's options and files, or the exit code when the command line ends the program
// (--help, or a wrong one).
std::optional<int> readArguments(const std::string& name, const tvcrypt::Command& command,
                                 const std::vector<std::string>& words, tvcrypt::Arguments& args) {
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // "-", an empty word and any word not starting with '-' are files, and after "--" every
        // word is. For example, "--iv 01020304 -- -in out" gives the option --iv and the files
        // "-in" and "out".
        if (optionsEnded || word == "-" || word.empty() || word[0] != '-') {
            args.files.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (tv::cli::isHelp(word)) {
            std::printf("usage: tvcrypt %s %s\n", name.c_str(), command.usage.c_str());
            return tv::cli::kExitOk;
        } else if (std::find(command.valueOptions.begin(), command.valueOptions.end(), word) !=
                   command.valueOptions.end()) {
            // An option in the last position has no word left to take as its value.
            if (i + 1 >= words.size()) {
                return tvcrypt::usageError(name, word + " needs a value");
            }
            if (args.options.count(word) != 0) {
                return tvcrypt::usageError(name, word + " given twice");
            }
            // Takes the next word as the value even if it starts with '-', and skips over it.
            args.options[word] = words[++i];
        } else {
            return tvcrypt::usageError(name, "unknown option " + word);
        }
    }
    // The count is checked only after every word is read, so --help anywhere on the line still
    // answers.
    if (args.files.size() != command.files) {
        return tvcrypt::usageError(name, "takes " + std::to_string(command.files) +
                                             (command.files == 1 ? " file" : " files") + ", not " +
                                             std::to_string(args.files.size()));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    // What the program printed must have reached standard output: its answers too.
    if (const auto answered = tv::cli::answerBeforeCommand(argc, argv, kProgram, usage())) {
        return tv::cli::finishStandardOutput(kProgram, *answered);
    }
    const std::string name = argv[1];
    const auto found = tvcrypt::commands().find(name);
    if (found == tvcrypt::commands().end()) {
        return tv::cli::usageError(kProgram, "unknown command " + name, usage());
    }
    const std::string program = "tvcrypt " + name;
    tvcrypt::Arguments args;
    // The command's words start after the program name and the command name.
    if (const auto answered = readArguments(
            name, found->second, std::vector<std::string>(argv + 2, argv + argc), args)) {
        return tv::cli::finishStandardOutput(program.c_str(), *answered);
    }
    // status stays 1 when run throws, so an escaped exception exits with failure after its
    // message.
    int status = 1;
    try {
        status = found->second.run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tvcrypt: %s\n", e.what());
    }
    // Every exit after the command goes through finishStandardOutput, which receives the command's
    // status.
    return tv::cli::finishStandardOutput(program.c_str(), status);
}
