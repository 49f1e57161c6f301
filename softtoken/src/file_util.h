// File helpers for token storage: private folders (0700), atomic private files (0600), and an
// advisory lock that serialises writers of one token across processes.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {

// A failed file operation of token storage, with the system's error number.
class StorageError final : public std::runtime_error {
public:
    StorageError(const std::string& what, int error) : std::runtime_error(what), m_error(error) {}
    int error() const { return m_error; }

private:
    int m_error;
};

// The PKCS#11 answer to a failed write of token storage: a CkError keeps its own, a full disk is
// the device's memory, a process out of descriptors a failed function, anything else a device
// error.
CK_RV storageFailureRv(const std::exception& failure);

// Creates the folder and its missing parents with mode 0700. Throws std::runtime_error.
void makePrivateDirs(const std::string& path);
bool isDirectory(const std::string& path);
bool fileExists(const std::string& path);
// Writes a private file (0600) through a new file beside it, created exclusively under an
// unpredictable name ("<path>.tmp-" and random digits), flushed to the disk and renamed over
// the target: whatever was at the path (a planted link too) is replaced, never written through,
// and a failure leaves it as it was. Throws StorageError.
void writeFileAtomic(const std::string& path, const Bytes& data);
// The name of the file that a temporary file of writeFileAtomic is written for: "<name>.tmp-" and
// exactly 16 lower-case hexadecimal digits; empty for any other name (a file the token did not make
// may be called "token.json.tmp" or "token.json.tmp-0123").
std::string temporaryTarget(const std::string& name);
// The whole of a regular file of the token's, never through a link and never waiting on a FIFO.
// Throws StorageError naming the file: EFBIG when it is larger than limit bytes (a planted giant
// file is refused before it is read), ELOOP, EISDIR or EINVAL when it is not a regular file.
Bytes readFile(const std::string& path, size_t limit);
// The same for a file the user names, whose own link is followed.
Bytes readNamedFile(const std::string& path, size_t limit);
// Names (not paths) of the entries of a folder, without "." and "..", sorted. Throws
// StorageError when the folder cannot be read.
std::vector<std::string> readFolder(const std::string& path);
// The same, empty when the folder cannot be read.
std::vector<std::string> listFolder(const std::string& path);
// Removes the temporary files of a folder whose targets are files of the token's own (isOwn): the
// leftovers of its killed writers, when no writer is at work (the caller holds the folder lock).
// Any other file stays, whatever its name: the token removes nothing it did not make.
void removeTemporaryFiles(const std::string& folder,
                          const std::function<bool(const std::string& target)>& isOwn);
void removeTree(const std::string& path);

// Which version of a file is at a path: a file the token writes is always a new one renamed into
// place, so a new version has another inode, or another time or size (a time alone may repeat
// within the clock's tick). Empty (0) when absent.
struct FileStamp {
    long long mtime = 0;
    unsigned long long inode = 0;
    long long size = -1;

    bool operator==(const FileStamp& other) const {
        return mtime == other.mtime && inode == other.inode && size == other.size;
    }
    bool operator!=(const FileStamp& other) const { return !(*this == other); }
    bool exists() const { return size >= 0; }
};
FileStamp stampOf(const std::string& path);

// flock() on "<folder>/.lock" for the life of the object. A thread that holds the lock of a
// folder may take it again (a nested writer of the same token); other threads and processes
// wait. On a read-only folder the existing lock file is locked for reading. Throws StorageError.
class FolderLock final {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    std::string m_path;
};

// The lock of a token's folder for a change. Throws CkError: CKR_DEVICE_REMOVED when the folder is
// gone (the token was taken out of its slot), the storage's code for any other failure. A lock
// file is never made where no token folder is.
FolderLock lockTokenFolder(const std::string& folder);

}  // namespace softtoken
