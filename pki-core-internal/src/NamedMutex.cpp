// flock() on a lock file stands in for a Windows named mutex.
#include "NamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "Exception.h"

NamedMutex::NamedMutex(const std::string& folder, const std::string& name) : m_fd(-1) {
    if (name.empty() || name.find('/') != std::string::npos) {
        throw InternalErrorException();
    }
    const std::string path = folder + "/" + name + ".lock";
    m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_fd < 0) {
        // A folder that cannot be written now (read-only, full) still holds the lock file the
        // other processes lock: flock needs no write access, and a process that started now
        // must share their lock, not go without the cache for its whole life.
        m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (m_fd < 0) {
        throw InternalErrorException();
    }
}

NamedMutex::~NamedMutex() {
    ::close(m_fd);
}

void NamedMutex::lock() {
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            throw InternalErrorException();
        }
    }
}

void NamedMutex::unlock() noexcept {
    ::flock(m_fd, LOCK_UN);
}
