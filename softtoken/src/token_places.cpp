/*
 * Refuses an output path that would land on a token's own files. The path's folder is compared
 * with the root, the shelf, each slot folder, each shelved token and each token's objects folder
 * by device and inode, so links, ".." or a relative root cannot get round the check. Only the last
 * element of the path is compared by name: with the slot and shelf names, the root's lock and the
 * token's file names, including what a temporary name stands for.
 */
#include "token_places.h"

#include <sys/stat.h>

#include <stdexcept>
#include <vector>

#include "file_util.h"
#include "storage_paths.h"
#include "token.h"
#include "tv/safe_files.h"

namespace softtoken {

void refuseTokenPlaces(const std::string& root, const std::string& path) {
    if (path.empty()) {
        return;
    }
    // Folders by the folder they are (tv::files::isSameFile compares regular files only).
    const auto isSameFolder = [](const std::string& one, const std::string& other) {
        struct stat a {};
        struct stat b {};
        return ::stat(one.c_str(), &a) == 0 && ::stat(other.c_str(), &b) == 0 &&
               S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev &&
               a.st_ino == b.st_ino;
    };
    const std::string folder = tv::files::folderOf(path);
    // A path with no '/' makes rfind return npos, and npos + 1 wraps to 0, so the whole path is
    // taken as the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    const auto refuse = [&path](const std::string& what) {
        throw std::runtime_error("cannot write " + path + ": the place of " + what);
    };
    // Directly in the root, only the slot names, the shelf name and ".lock" are refused; any other
    // name there is allowed.
    if (isSameFolder(folder, root)) {
        const std::string place = root + "/" + name;
        for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
            if (place == slotFolder(root, slot)) {
                refuse("the token of slot " + std::to_string(slot));
            }
        }
        if (place == shelfFolder(root)) {
            refuse("the shelf of tokens");
        }
        if (name == ".lock") {
            refuse("the lock of the tokens in " + root);
        }
    }
    // Anything written straight onto the shelf is refused, whatever its name.
    if (isSameFolder(folder, shelfFolder(root))) {
        refuse("a token on the shelf in " + shelfFolder(root));
    }
    std::vector<std::string> tokens;
    for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
        tokens.push_back(slotFolder(root, slot));
    }
    // The shelf is listed again on each call, so a token shelved since the last call is covered
    // too.
    for (const std::string& shelved : listFolder(shelfFolder(root))) {
        tokens.push_back(shelfFolder(root) + "/" + shelved);
    }
    // A temporary name counts as the file it stands for, so a file that would look like a writer's
    // leftover in a token folder is refused as well.
    const bool tokenFile = isTokenFileName(name) || isTokenFileName(temporaryTarget(name));
    for (const std::string& token : tokens) {
        // Every name inside objects/ is refused; in the token folder itself, only the token's own
        // file names are.
        if (isSameFolder(folder, token + "/objects") ||
            (tokenFile && isSameFolder(folder, token))) {
            refuse("a file of the token in " + token);
        }
    }
}

}  // namespace softtoken
