// NamedMutex: a lock shared by every process of the user that names the same folder and name,
// made of flock() on "<folder>/<name>.lock" (0600). The PIN cache serialises its file with it.
// Meets BasicLockable, so std::lock_guard holds it.
#pragma once

#include <string>

class NamedMutex {
public:
    // Throws InternalErrorException when the lock file can be neither made nor opened (an
    // existing one is opened for reading when the folder cannot be written).
    NamedMutex(const std::string& folder, const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits without time limit; a holder that died released the lock with its process. The lock
    // taken is always on the file at the path: when the file this process opened was removed
    // (its folder deleted) or replaced since, the one at the path (made again, with its folder,
    // when missing) is locked instead, so that every process keeps sharing one lock.
    void lock();
    // Never throws: it runs from lock guards' destructors, and flock(LOCK_UN) on an open
    // descriptor cannot fail.
    void unlock() noexcept;

private:
    // Whether m_fd is the file at m_path now.
    bool atPath() const;

    std::string m_folder;
    std::string m_path;
    int m_fd;
};
