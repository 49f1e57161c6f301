#include "storage_paths.h"

#include <cstdlib>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softtoken {

namespace {
// Empty when the user has none: no shared folder such as /tmp stands in for it.
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}
}  // namespace

std::string tokenRoot() {
    const char* dir = std::getenv("TV_SOFTTOKEN_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && *state == '/') {
        return std::string(state) + "/tavinel/softtoken";
    }
    const std::string home = homeFolder();
    if (home.empty()) {
        throw std::runtime_error("no home folder to keep tokens in: set TV_SOFTTOKEN_DIR");
    }
    // The folders below it are made when needed; the home folder itself never is.
    struct stat st {};
    if (stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw std::runtime_error("the home folder " + home +
                                 " does not exist to keep tokens in: set TV_SOFTTOKEN_DIR");
    }
    return home + "/.local/state/tavinel/softtoken";
}

std::string slotFolder(const std::string& root, CK_SLOT_ID slot) {
    return root + "/slot-" + std::to_string(slot);
}

std::string shelfFolder(const std::string& root) {
    return root + "/shelf";
}

}  // namespace softtoken
