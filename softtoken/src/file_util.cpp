#include "file_util.h"

#include "ck_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace softtoken {

namespace {
StorageError sysError(const std::string& what, const std::string& path) {
    const int error = errno;
    return StorageError(what + " " + path + ": " + std::strerror(error), error);
}

// The folder locks this process holds, by lock file: the descriptor, the thread that holds it
// and how often that thread took it.
struct HeldLock {
    int fd;
    std::thread::id owner;
    unsigned depth;
};

std::mutex& heldLocksMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, HeldLock>& heldLocks() {
    static std::map<std::string, HeldLock> locks;
    return locks;
}
}  // namespace

CK_RV storageFailureRv(const std::exception& failure) {
    if (const auto* ck = dynamic_cast<const CkError*>(&failure)) {
        return ck->rv();
    }
    const auto* storage = dynamic_cast<const StorageError*>(&failure);
    const bool full =
        storage != nullptr && (storage->error() == ENOSPC || storage->error() == EDQUOT);
    return full ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

void makePrivateDirs(const std::string& path) {
    if (path.empty()) {
        return;
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || isDirectory(part)) {
            continue;
        }
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            throw sysError("cannot create folder", part);
        }
    }
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void writeFileSynced(const std::string& path, const Bytes& data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw sysError("cannot create", path);
    }
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            const StorageError error = sysError("cannot write", path);
            close(fd);
            unlink(path.c_str());
            throw error;
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        const StorageError error = sysError("cannot flush", path);
        close(fd);
        unlink(path.c_str());
        throw error;
    }
    if (close(fd) != 0) {
        const StorageError error = sysError("cannot flush", path);
        unlink(path.c_str());
        throw error;
    }
}

void writeFileAtomic(const std::string& path, const Bytes& data) {
    const std::string temp = path + ".tmp" + std::to_string(getpid());
    writeFileSynced(temp, data);
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const StorageError error = sysError("cannot rename", temp);
        unlink(temp.c_str());
        throw error;
    }
}

bool isTemporaryName(const std::string& name) {
    return name.find(".tmp") != std::string::npos;
}

Bytes readFile(const std::string& path, size_t limit) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw sysError("cannot open", path);
    }
    const auto tooLarge = [&] {
        close(fd);
        return StorageError(path + " is larger than " + std::to_string(limit) + " bytes", EFBIG);
    };
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > limit) {
        throw tooLarge();
    }
    Bytes out;
    unsigned char buf[8192];
    for (;;) {
        if (out.size() > limit) {
            throw tooLarge();  // grew while read
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            close(fd);
            throw sysError("cannot read", path);
        }
        if (n == 0) {
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    close(fd);
    return out;
}

std::vector<std::string> readFolder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        throw sysError("cannot read folder", path);
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listFolder(const std::string& path) {
    try {
        return readFolder(path);
    } catch (const StorageError&) {
        return {};
    }
}

void removeTemporaryFiles(const std::string& folder) {
    for (const std::string& name : listFolder(folder)) {
        if (isTemporaryName(name)) {
            unlink((folder + "/" + name).c_str());
        }
    }
}

void removeTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : listFolder(path)) {
            removeTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

long long modificationTime(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

FolderLock::FolderLock(const std::string& folder) : m_path(folder + "/.lock") {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(heldLocksMutex());
        const auto held = heldLocks().find(m_path);
        if (held != heldLocks().end() && held->second.owner == self) {
            ++held->second.depth;
            return;
        }
    }
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);  // readers still queue behind writers
    }
    if (fd < 0) {
        throw sysError("cannot open lock", m_path);
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const StorageError error = sysError("cannot lock", m_path);
            close(fd);
            throw error;
        }
    }
    std::lock_guard<std::mutex> guard(heldLocksMutex());
    heldLocks()[m_path] = HeldLock{fd, self, 1};
}

FolderLock::~FolderLock() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(heldLocksMutex());
        const auto held = heldLocks().find(m_path);
        if (held == heldLocks().end() || --held->second.depth > 0) {
            return;
        }
        // Forgotten before the unlock: the next holder registers itself as soon as it has it.
        fd = held->second.fd;
        heldLocks().erase(held);
    }
    flock(fd, LOCK_UN);
    close(fd);
}

}  // namespace softtoken
