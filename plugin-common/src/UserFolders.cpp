#include "UserFolders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

// The user's home folder: $HOME, else the password database's entry.
std::string homeFolder(const char* failure) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw std::runtime_error(failure);
}

// An XDG base folder: the variable when it holds an absolute path (relative ones are ignored, as
// the XDG rules say), else the default under the home folder.
std::string baseFolder(const char* variable, const char* underHome, const char* failure) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    return homeFolder(failure) + "/" + underHome;
}

void makeFolder(const std::filesystem::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("Cannot make folder", path,
                                                std::error_code(errno, std::generic_category()));
    }
}

}  // namespace

std::string getAppDataPath() {
    constexpr const char* kFailure = "Error while obtaining AppData path";
    const std::filesystem::path config = baseFolder("XDG_CONFIG_HOME", ".config", kFailure);
    std::filesystem::create_directories(config);
    // "Morvik Co" here and "Morvik Co." for the logs, as the maker's own folders are named: the
    // PIN cache users already have lives under this name, so it stays.
    const std::filesystem::path company = config / "Morvik Co";
    makeFolder(company, 0700);
    const std::filesystem::path folder = company / "Quorvex";
    makeFolder(folder, 0700);
    return folder.string();
}

std::string getCurrentUserSid() {
    return "uid-" + std::to_string(getuid());
}

std::string getLogFolder() {
    const std::filesystem::path state =
        baseFolder("XDG_STATE_HOME", ".local/state", "Error while obtaining local AppData path");
    // With the dot, unlike the PIN cache's folder: users turn logging on by making this folder.
    return (state / "Morvik Co." / "logs").string();
}
