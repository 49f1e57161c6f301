#include "storage_paths.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace softtoken {

namespace {
std::string homeFolder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return home;
    }
    const passwd* pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/tmp";
}
}  // namespace

std::string tokenRoot() {
    const char* dir = std::getenv("TV_SOFTTOKEN_DIR");
    if (dir != nullptr && *dir != '\0') {
        return dir;
    }
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string base =
        (state != nullptr && *state == '/') ? std::string(state) : homeFolder() + "/.local/state";
    return base + "/tavinel/softtoken";
}

std::string slotFolder(const std::string& root, CK_SLOT_ID slot) {
    return root + "/slot-" + std::to_string(slot);
}

std::string shelfFolder(const std::string& root) {
    return root + "/shelf";
}

}  // namespace softtoken
