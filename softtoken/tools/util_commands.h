// The commands of softtoken-util: make, list, insert and remove tokens, import keys and
// certificates, generate GOST keys with test certificates. Each returns the exit status.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace softtoken {

constexpr const char* kProgram = "softtoken-util";

using Options = std::map<std::string, std::string>;

// A command line that lacks what the command needs (a missing required option).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A command's failure as standard error tells it: a PKCS#11 error with its cause and code.
std::string failureText(const std::exception& failure);

int commandCreate(const std::string& root, const Options& opts);
int commandList(const std::string& root, const Options& opts);
int commandRemove(const std::string& root, const Options& opts);
int commandInsert(const std::string& root, const Options& opts);
int commandImportCert(const std::string& root, const Options& opts);
int commandImportKey(const std::string& root, const Options& opts);
int commandGenGost(const std::string& root, const Options& opts);

}  // namespace softtoken
