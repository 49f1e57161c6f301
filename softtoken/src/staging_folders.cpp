#include "staging_folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.h"
#include "token.h"

namespace softtoken {

namespace {

const std::string kPrefix = ".creating-";
constexpr size_t kRandomLength = 6;  // mkdtemp's XXXXXX

bool isStagingName(const std::string& name) {
    const char* const kRandomCharacters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return name.size() == kPrefix.size() + kRandomLength &&
           name.compare(0, kPrefix.size(), kPrefix) == 0 &&
           name.find_first_not_of(kRandomCharacters, kPrefix.size()) == std::string::npos;
}

// The root's lock file, opened as the token folders' are: never through a link, never waiting on
// a FIFO; -1 (errno set) when it cannot be.
int openRootLock(const std::string& root) {
    const std::string path = root + "/.lock";
    const int fd =
        open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

}  // namespace

StagingLock::StagingLock(const std::string& root) : m_fd(openRootLock(root)) {
    if (m_fd < 0) {
        const int error = errno;
        throw StorageError("cannot lock " + root + "/.lock: " + std::strerror(error), error);
    }
    while (flock(m_fd, LOCK_SH) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            close(m_fd);
            throw StorageError("cannot lock " + root + "/.lock: " + std::strerror(error), error);
        }
    }
}

StagingLock::~StagingLock() {
    close(m_fd);  // and with it the lock
}

std::string makeStagingFolder(const std::string& root) {
    std::string staging = root + "/" + kPrefix + std::string(kRandomLength, 'X');
    if (mkdtemp(&staging[0]) == nullptr) {
        throw std::runtime_error("cannot create a folder in " + root + ": " + std::strerror(errno));
    }
    return staging;
}

void removeStagingLeftovers(const std::string& root) {
    const int fd = openRootLock(root);
    if (fd < 0) {
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        for (const std::string& name : listFolder(root)) {
            // The name alone may be a user's (".creating-notes1"): only a folder of nothing but
            // a token's files is a killed command's.
            const std::string path = root + "/" + name;
            if (isStagingName(name) && isDirectory(path) && holdsOnlyTokenFiles(path)) {
                removeTree(path);
            }
        }
    }
    close(fd);
}

}  // namespace softtoken
