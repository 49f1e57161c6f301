// softtoken-util: makes and manages the software tokens of libtvpkcs11onyx.so.
#include <iostream>
#include <string>

#include "storage_paths.h"
#include "util_commands.h"

namespace {

const char* kUsage =
    "usage: softtoken-util COMMAND [--option value ...]\n"
    "  create      --slot N --so-pin P [--pin P] [--label L] [--max-retries 10]\n"
    "  list\n"
    "  remove      --slot N              (moves the token to the shelf)\n"
    "  insert      --slot N --serial S   (moves a shelved token into the slot)\n"
    "  import-cert --slot N --pin P --file cert.pem [--id HEX] [--label L] [--category 1]\n"
    "  import-key  --slot N --pin P --file key.pem [--id HEX] [--label L]   (RSA or EC)\n"
    "  gen-gost    --slot N --pin P [--type 2001|2012-256|2012-512] [--paramset OID] [--id HEX]\n"
    "              [--label L] [--exchange] [--cert CN [--days 365] [--cert-out file.pem]]\n"
    "PINs may also come from environment variables: --pin-env VAR, --so-pin-env VAR.\n"
    "Tokens live in $TV_SOFTTOKEN_DIR (default $XDG_STATE_HOME/tavinel/softtoken).\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string command = argv[1];
    softtoken::Options opts;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            std::cerr << "unexpected argument " << arg << "\n" << kUsage;
            return 2;
        }
        arg = arg.substr(2);
        const bool flag = arg == "exchange";
        if (!flag && i + 1 >= argc) {
            std::cerr << "missing value for --" << arg << "\n";
            return 2;
        }
        opts[arg] = flag ? "1" : argv[++i];
    }
    const std::string root = softtoken::tokenRoot();
    try {
        if (command == "create") {
            return softtoken::commandCreate(root, opts);
        }
        if (command == "list") {
            return softtoken::commandList(root, opts);
        }
        if (command == "remove") {
            return softtoken::commandRemove(root, opts);
        }
        if (command == "insert") {
            return softtoken::commandInsert(root, opts);
        }
        if (command == "import-cert") {
            return softtoken::commandImportCert(root, opts);
        }
        if (command == "import-key") {
            return softtoken::commandImportKey(root, opts);
        }
        if (command == "gen-gost") {
            return softtoken::commandGenGost(root, opts);
        }
    } catch (const std::exception& e) {
        std::cerr << "softtoken-util: " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return 2;
}
