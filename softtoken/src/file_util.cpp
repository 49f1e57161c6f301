/*
 * Wraps the POSIX calls and the tv::files library used for token storage, turning their failures
 * into StorageError with the system's error number, which storageFailureRv and lockTokenFolder
 * turn into PKCS#11 codes. Reads and atomic writes go through tv::files, while listing,
 * temporary-file cleanup and tree removal call opendir, unlink and rmdir directly. FolderLock
 * pairs a flock on "<folder>/.lock" with a process-wide map keyed by lock path, so a thread that
 * takes its own lock again only raises a depth count and the last destructor unlocks. That map has
 * its own mutex, held only while the map is read or changed, never while flock waits.
 */
#include "file_util.h"

#include "ck_error.h"
#include "tv/safe_files.h"

#include <algorithm>
#include <cerrno>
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
    // errno is read first, before building the message can change it.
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
    const int error = storage != nullptr ? storage->error() : 0;
    if (error == EMFILE || error == ENFILE) {
        return CKR_FUNCTION_FAILED;  // the process's limit of open files, not the device
    }
    // Anything without an error number, such as a plain std::exception, gives error 0 and so
    // CKR_DEVICE_ERROR.
    return error == ENOSPC || error == EDQUOT ? CKR_DEVICE_MEMORY : CKR_DEVICE_ERROR;
}

void makePrivateDirs(const std::string& path) {
    if (path.empty()) {
        return;
    }
    size_t pos = 0;
    while (pos != std::string::npos) {
        // The search starts past pos, so a leading slash never yields an empty part: for "/a/b"
        // the parts are "/a" and then, at npos, the whole "/a/b", and the loop ends.
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty() || isDirectory(part)) {
            continue;
        }
        // EEXIST is accepted because another process may create the folder between isDirectory and
        // mkdir.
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

namespace {
// The token's own files: 0600, replacing whatever was put at the name (never through it).
const tv::files::WriteOptions kTokenFile = tv::files::privateFile(false);

StorageError readError(const tv::files::FileError& e) {
    // A file over the limit gets its own message, the path followed by the reason, with no "cannot
    // read".
    if (e.problem() == tv::files::FileError::Problem::tooLarge) {
        return StorageError(e.path() + " is " + e.reason(), e.error());
    }
    return StorageError("cannot read " + e.path() + ": " + e.reason(), e.error());
}

StorageError writeError(const tv::files::FileError& e) {
    return StorageError("cannot write " + e.path() + ": " + e.reason(), e.error());
}
}  // namespace

void writeFileAtomic(const std::string& path, const Bytes& data) {
    try {
        tv::files::replaceFile(path, data, kTokenFile);
    } catch (const tv::files::FileError& e) {
        throw writeError(e);
    }
}

std::string temporaryTarget(const std::string& name) {
    const std::string marker = ".tmp-";
    const size_t digits = tv::files::kTemporarySuffixLength;
    // The name must be longer than the marker and the digits, so a match always leaves a non-empty
    // target.
    if (name.size() <= marker.size() + digits) {
        return std::string();
    }
    const size_t at = name.size() - digits - marker.size();
    const bool ours =
        name.compare(at, marker.size(), marker) == 0 &&
        name.find_first_not_of("0123456789abcdef", at + marker.size()) == std::string::npos;
    return ours ? name.substr(0, at) : std::string();
}

Bytes readFile(const std::string& path, size_t limit) {
    try {
        // Links::refuse here, Links::follow in readNamedFile, is the only difference between the
        // two readers.
        return tv::files::readFile<Bytes>(path, limit, tv::files::Links::refuse);
    } catch (const tv::files::FileError& e) {
        throw readError(e);
    }
}

Bytes readNamedFile(const std::string& path, size_t limit) {
    try {
        return tv::files::readFile<Bytes>(path, limit, tv::files::Links::follow);
    } catch (const tv::files::FileError& e) {
        throw readError(e);
    }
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
    // Sorted so every caller sees the same order whatever readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> listFolder(const std::string& path) {
    try {
        return readFolder(path);
    } catch (const StorageError&) {
        // Any StorageError becomes an empty list, so callers treat an unreadable folder as an
        // empty one.
        return {};
    }
}

void removeTemporaryFiles(const std::string& folder,
                          const std::function<bool(const std::string& target)>& isOwn) {
    for (const std::string& name : listFolder(folder)) {
        const std::string target = temporaryTarget(name);
        if (!target.empty() && isOwn(target)) {
            // A failed unlink is ignored; the file is left for a later cleanup.
            unlink((folder + "/" + name).c_str());
        }
    }
}

void removeTree(const std::string& path) {
    struct stat st {};
    // lstat, not stat: a link, even one to a folder, is unlinked itself and never descended into.
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& name : listFolder(path)) {
            removeTree(path + "/" + name);
        }
        // rmdir fails if anything inside could not be removed; that failure is ignored like the
        // others.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

FileStamp stampOf(const std::string& path) {
    struct stat st {};
    FileStamp stamp;
    if (stat(path.c_str(), &st) == 0) {
        // Seconds and nanoseconds are folded into one nanosecond count; when stat fails the stamp
        // keeps size -1, so exists() is false.
        stamp.mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
    }
    return stamp;
}

FolderLock::FolderLock(const std::string& folder) : m_path(folder + "/.lock") {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> guard(heldLocksMutex());
        const auto held = heldLocks().find(m_path);
        // Only the thread recorded as owner re-enters; another thread of this process goes on to
        // open its own descriptor and waits in flock, since separate opens of one file conflict
        // there.
        if (held != heldLocks().end() && held->second.owner == self) {
            ++held->second.depth;
            return;
        }
    }
    // Never through a link, never waiting on a FIFO put in the lock file's place.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | kFlags, 0600);
    // On a read-only folder or one without write permission, the existing file is opened for
    // reading; without a lock file, the open fails and StorageError is thrown.
    if (fd < 0 && (errno == EROFS || errno == EACCES)) {
        fd = open(m_path.c_str(), O_RDONLY | kFlags);  // readers still queue behind writers
    }
    if (fd < 0) {
        throw sysError("cannot open lock", m_path);
    }
    struct stat st {};
    // A lock file that is a FIFO, device or folder is refused before flock is tried.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw StorageError("cannot lock " + m_path + ": not a regular file", EINVAL);
    }
    // A signal interrupting the wait restarts it; any other failure ends it.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The error is built before close so that errno still holds flock's failure.
            const StorageError error = sysError("cannot lock", m_path);
            close(fd);
            throw error;
        }
    }
    std::lock_guard<std::mutex> guard(heldLocksMutex());
    // The holder is recorded only after flock succeeded, with depth 1.
    heldLocks()[m_path] = HeldLock{fd, self, 1};
}

FolderLock::FolderLock(FolderLock&& other) noexcept : m_path(std::move(other.m_path)) {
    // The moved-from object keeps an empty path, which its destructor takes as nothing to release.
    other.m_path.clear();
}

FolderLock::~FolderLock() {
    if (m_path.empty()) {
        return;  // moved away
    }
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(heldLocksMutex());
        const auto held = heldLocks().find(m_path);
        // Each nested holder only lowers the depth; the lock is released when the outermost one
        // goes.
        if (held == heldLocks().end() || --held->second.depth > 0) {
            return;
        }
        // Forgotten before the unlock: the next holder registers itself as soon as it has it.
        fd = held->second.fd;
        heldLocks().erase(held);
    }
    // The unlock and close happen outside the mutex, after the entry has been removed.
    flock(fd, LOCK_UN);
    close(fd);
}

FolderLock lockTokenFolder(const std::string& folder) {
    try {
        return FolderLock(folder);
    } catch (const StorageError& e) {
        // open uses O_CREAT, so ENOENT with no folder at the path means the folder itself is gone.
        const bool gone = e.error() == ENOENT && !isDirectory(folder);
        throw CkError(gone ? CKR_DEVICE_REMOVED : storageFailureRv(e), e.what());
    }
}

}  // namespace softtoken
