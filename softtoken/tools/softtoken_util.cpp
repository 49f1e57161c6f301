// softtoken-util: makes and manages the software tokens of libtvpkcs11onyx.so.
#include <iostream>
#include <set>
#include <string>

#include "staging_folders.h"
#include "storage_paths.h"
#include "tv/command_line.h"
#include "tv/standard_descriptors.h"
#include "util_commands.h"

namespace {

using softtoken::kProgram;

// Printed with every command-line error and for --help; the option names shown here must agree
// with the sets in commandTable.
const char* kUsage =
    "usage: softtoken-util COMMAND [--option value ...]\n"
    "       softtoken-util --help | --version\n"
    "  create      --slot N --so-pin P [--pin P] [--label L] [--max-retries 10]\n"
    "  list\n"
    "  remove      --slot N              (moves the token to the shelf)\n"
    "  insert      --slot N --serial S   (moves a shelved token into the slot)\n"
    "  import-cert --slot N --pin P --file cert.pem [--id HEX] [--label L] [--category 1]\n"
    "  import-key  --slot N --pin P --file key.pem [--id HEX] [--label L]   (RSA or EC)\n"
    "  gen-gost    --slot N --pin P [--type 2001|2012-256|2012-512] [--paramset OID] [--id HEX]\n"
    "              [--label L] [--exchange] [--cert CN [--days 365] [--cert-out file.pem]]\n"
    "              (refuses an --id that a key on the token has already)\n"
    "PINs may also come from environment variables: --pin-env VAR, --so-pin-env VAR.\n"
    "\"--\" may end the options.\n"
    "Tokens live in $TV_SOFTTOKEN_DIR (default $XDG_STATE_HOME/tavinel/softtoken).\n";

using Runner = int (*)(const std::string& root, const softtoken::Options& options);

// A command is its runner plus the option names it accepts; the parser refuses any other name
// before the runner is called.
struct Command {
    Runner run;
    std::set<std::string> options;  // "exchange" is the one switch without a value
};

// Built once, on the first call, and shared by every lookup after it.
const std::map<std::string, Command>& commandTable() {
    static const std::map<std::string, Command> table = {
        {"create",
         {softtoken::commandCreate,
          {"slot", "so-pin", "so-pin-env", "pin", "pin-env", "label", "max-retries"}}},
        {"list", {softtoken::commandList, {}}},
        {"remove", {softtoken::commandRemove, {"slot"}}},
        {"insert", {softtoken::commandInsert, {"slot", "serial"}}},
        {"import-cert",
         {softtoken::commandImportCert,
          {"slot", "pin", "pin-env", "file", "id", "label", "category"}}},
        {"import-key",
         {softtoken::commandImportKey, {"slot", "pin", "pin-env", "file", "id", "label"}}},
        {"gen-gost",
         {softtoken::commandGenGost,
          {"slot", "pin", "pin-env", "type", "paramset", "id", "label", "exchange", "cert", "days",
           "cert-out"}}},
    };
    return table;
}

// The command line's answer or the command's work; the exit code.
int run(int argc, char** argv) {
    using tv::cli::usageError;
    // argv[1] is read next without a check, so a command line that has no command must be answered
    // here, with the exit code it returns.
    if (const auto answered = tv::cli::answerBeforeCommand(argc, argv, kProgram, kUsage)) {
        return *answered;
    }
    const std::string name = argv[1];
    const auto command = commandTable().find(name);
    if (command == commandTable().end()) {
        return usageError(kProgram, "unknown command " + name, kUsage);
    }
    softtoken::Options opts;
    // Options start after the command name. Each is "--name value", except --exchange. For
    // example, "create --slot 0 --so-pin 123456" gives {slot: "0", so-pin: "123456"}.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (tv::cli::isHelp(arg)) {
            return tv::cli::printHelp(kUsage);
        }
        // "--" ends the options only when it is the last argument. No command takes plain
        // arguments, so anything after it is refused.
        if (arg == "--") {
            if (i + 1 < argc) {
                return usageError(kProgram, std::string("unexpected argument ") + argv[i + 1],
                                  kUsage);
            }
            break;
        }
        // rfind at position 0 only tests whether the argument starts with "--".
        if (arg.rfind("--", 0) != 0) {
            return usageError(kProgram, "unexpected argument " + arg, kUsage);
        }
        arg = arg.substr(2);
        if (command->second.options.count(arg) == 0) {
            return usageError(kProgram, name + " takes no option --" + arg, kUsage);
        }
        // A repeated option is refused, so a later value never quietly replaces an earlier one.
        if (opts.count(arg) != 0) {
            return usageError(kProgram, "--" + arg + " given twice", kUsage);
        }
        // The one switch is stored as "1". gen-gost only tests whether it is present.
        const bool flag = arg == "exchange";
        if (!flag && i + 1 >= argc) {
            return usageError(kProgram, "missing value for --" + arg, kUsage);
        }
        // The ++i consumes the value as it stands, even one starting with "--": "--label --x" sets
        // the label to "--x".
        opts[arg] = flag ? "1" : argv[++i];
    }
    try {
        // The root is looked up and leftovers are cleared only after the whole command line is
        // accepted, so a wrong command line touches no folder.
        const std::string root = softtoken::tokenRoot();
        softtoken::removeStagingLeftovers(root);  // of commands killed before
        return command->second.run(root, opts);
    } catch (const softtoken::UsageError& e) {
        return usageError(kProgram, e.what(), kUsage);
    } catch (const std::exception& e) {
        std::cerr << "softtoken-util: " << softtoken::failureText(e) << "\n";
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    // What the program printed (a listing, an answer) must have reached standard output.
    return tv::cli::finishStandardOutput(kProgram, run(argc, argv));
}
