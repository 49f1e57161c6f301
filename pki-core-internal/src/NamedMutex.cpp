// flock() on a lock file stands in for a Windows named mutex.
#include "NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Exception.h"

namespace {

int openLockFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A folder that cannot be written now (read-only, full) still holds the lock file the
        // other processes lock: flock needs no write access, and a process that started now
        // must share their lock, not go without the cache for its whole life.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    return fd;
}

}  // namespace

NamedMutex::NamedMutex(const std::string& folder, const std::string& name)
    : m_folder(folder), m_path(folder + "/" + name + ".lock"), m_fd(-1) {
    if (name.empty() || name.find('/') != std::string::npos) {
        throw InternalErrorException();
    }
    m_fd = openLockFile(m_path);
    if (m_fd < 0) {
        throw InternalErrorException();
    }
}

NamedMutex::~NamedMutex() {
    ::close(m_fd);
}

void NamedMutex::lock() {
    for (;;) {
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw InternalErrorException();
            }
        }
        if (atPath()) {
            return;
        }
        // A process started since the file went locks the one at the path: this one must too.
        ::mkdir(m_folder.c_str(), 0700);
        const int fresh = openLockFile(m_path);
        if (fresh < 0) {
            // Nothing can be made there: the old file still keeps out whoever holds it open.
            return;
        }
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = fresh;
    }
}

void NamedMutex::unlock() noexcept {
    ::flock(m_fd, LOCK_UN);
}

bool NamedMutex::atPath() const {
    struct stat held {};
    struct stat named {};
    return ::fstat(m_fd, &held) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}
