#include "tv/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tv/hex.h"

namespace tv::files {

FileError::FileError(const std::string& path, Problem problem, const std::string& reason, int error,
                     const std::string& doing)
    : std::runtime_error((doing.empty() ? "" : doing + " ") + path + ": " + reason),
      m_path(path),
      m_reason(reason),
      m_problem(problem),
      m_error(error) {}

FileError::~FileError() = default;

FileError FileError::as(const std::string& doing) const {
    return FileError(m_path, m_problem, m_reason, m_error, doing);
}

void failSystem(const std::string& path, const std::string& doing, int error) {
    throw FileError(path,
                    error == ENOENT ? FileError::Problem::missing : FileError::Problem::system,
                    std::strerror(error), error, doing);
}

void Descriptor::reset(int fd) {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}

void wipeBytes(void* bytes, size_t size) {
    if (size > 0) {
        OPENSSL_cleanse(bytes, size);
    }
}

namespace {

// What a file of this mode is, in words: "a folder", "a FIFO", ...
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return S_ISREG(mode) ? "a regular file" : "not a regular file";
}

[[noreturn]] void failNotRegular(const std::string& path, mode_t mode) {
    const int error = S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : EINVAL;
    throw FileError(path, FileError::Problem::notRegular,
                    std::string("is ") + kindOf(mode) + ", not a regular file", error);
}

int lookAt(const std::string& path, Links links, struct stat& info) {
    return links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
}

// Opens the path without blocking (flags get O_NONBLOCK, and O_NOFOLLOW unless links are
// followed) and keeps the file only when it is a regular one, made blocking again. A failed open
// names what the path holds when that is not a regular file (as the open saw it: its last link
// followed or not), else the system's cause. Throws FileError.
Descriptor openRegular(const std::string& path, int flags, mode_t mode, Links links) {
    const int nofollow = links == Links::follow ? 0 : O_NOFOLLOW;
    Descriptor file(
        ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow, mode));
    const int openError = errno;
    struct stat info {};
    if (file.get() < 0) {
        if (lookAt(path, links, info) == 0 && !S_ISREG(info.st_mode)) {
            failNotRegular(path, info.st_mode);
        }
        failSystem(path, "", openError);
    }
    if (::fstat(file.get(), &info) != 0) {
        failSystem(path, "", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        failNotRegular(path, info.st_mode);
    }
    const int opened = ::fcntl(file.get(), F_GETFL);
    if (opened >= 0) {
        ::fcntl(file.get(), F_SETFL, opened & ~O_NONBLOCK);
    }
    return file;
}

// The size fstat gives a regular file, 0 when it gives none.
size_t sizeOf(const Descriptor& file) {
    struct stat info {};
    return ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size)
                                                               : 0;
}

[[noreturn]] void failTooLarge(const std::string& path, size_t limit) {
    throw FileError(path, FileError::Problem::tooLarge,
                    "larger than " + std::to_string(limit) + " bytes", EFBIG);
}

}  // namespace

std::string descriptorLimitProblem() {
    const int first = ::dup(STDERR_FILENO);
    const int second = first >= 0 ? ::dup(STDERR_FILENO) : -1;
    const int error = errno;
    for (const int fd : {first, second}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (second >= 0 || (error != EMFILE && error != ENFILE)) {
        return "";
    }
    rlimit limit{};
    std::string problem = std::strerror(error);
    if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        problem +=
            " (the limit of open files, ulimit -n, is " + std::to_string(limit.rlim_cur) + ")";
    }
    return problem;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void writeAll(int fd, const std::string& name, const void* data, size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failSystem(name, "cannot write", put == 0 ? ENOSPC : errno);
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
}

namespace {

// Whether a file of the user's may not be written: the permission bits deny the process, or give
// nobody the right (which the superuser's access would not show).
bool isWriteProtected(const std::string& path, mode_t mode) {
    return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
           (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES);
}

}  // namespace

Descriptor openForReading(const std::string& path, Links links) {
    struct stat info {};
    if (lookAt(path, links, info) != 0) {
        failSystem(path, "", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        failNotRegular(path, info.st_mode);
    }
    return openRegular(path, O_RDONLY, 0, links);
}

Descriptor openForAppending(const std::string& path, mode_t mode) {
    return openRegular(path, O_WRONLY | O_CREAT | O_APPEND, mode, Links::refuse);
}

bool readUpTo(const Descriptor& file, const std::string& path, size_t limit, ReadInto& out) {
    out.clear();
    const size_t expected = sizeOf(file);
    // One byte past the bound shows whether the file goes on. The first size fits the whole file,
    // so that its bytes are never copied to a larger buffer (which only a wiping container would
    // leave wiped) unless the file grows while it is read.
    const size_t bound = limit == static_cast<size_t>(-1) ? limit : limit + 1;
    size_t size = std::min(bound, std::max<size_t>(expected + 1, 4096));
    unsigned char* storage = out.resize(size);
    size_t have = 0;
    for (;;) {
        if (have == size) {
            if (have == bound) {
                break;
            }
            size = std::min(bound, have * 2);
            storage = out.resize(size);
        }
        const ssize_t got = ::read(file.get(), storage + have, size - have);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            out.clear();
            failSystem(path, "cannot read", error);
        }
        if (got == 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    if (have > limit) {
        wipeBytes(storage + limit, have - limit);
        out.resize(limit);
        return false;
    }
    out.resize(have);
    return true;
}

void readFile(const std::string& path, size_t limit, ReadInto& out, Links links) {
    const Descriptor file = openForReading(path, links);
    // Its size is known before any of it is read: a giant is not read at all.
    if (sizeOf(file) > limit) {
        out.clear();
        failTooLarge(path, limit);
    }
    if (!readUpTo(file, path, limit, out)) {
        out.clear();
        failTooLarge(path, limit);
    }
}

std::string temporaryPrefixOf(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Within the 255 bytes of a name, whatever the target's.
    const size_t nameLength = std::min<size_t>(target.size() - nameStart, 200);
    return target.substr(0, nameStart + nameLength) + ".tmp-";
}

ReplacingFile::ReplacingFile(std::string target, const WriteOptions& options)
    : m_target(std::move(target)), m_options(options) {
    checkTarget();
    create();
}

ReplacingFile::~ReplacingFile() {
    m_file.reset();
    if (!m_committed && !m_temporary.empty()) {
        ::unlink(m_temporary.c_str());
    }
}

void ReplacingFile::write(const void* data, size_t size) {
    writeAll(m_file.get(), m_target, data, size);
}

void ReplacingFile::writeAndCommit(const void* data, size_t size) {
    write(data, size);
    commit();
}

void ReplacingFile::commit() {
    if (::fsync(m_file.get()) != 0) {
        failSystem(m_target, "cannot write", errno);
    }
    if (::close(m_file.release()) != 0) {
        failSystem(m_target, "cannot write", errno);
    }
    checkTarget();  // what the target became meanwhile, as far as can be seen
    if (m_options.existing == Existing::keep) {
        putInPlaceOfNothing();
    } else if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        failSystem(m_target, "cannot replace", errno);
    }
    m_committed = true;
    if (m_options.syncFolder) {
        // A failure here loses nothing but the rename's durability.
        const Descriptor folder(
            ::open(folderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) {
            ::fsync(folder.get());
        }
    }
}

void ReplacingFile::checkTarget() {
    struct stat info {};
    if (::lstat(m_target.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            failSystem(m_target, "", errno);
        }
        m_replaced = false;
        return;
    }
    m_replaced = true;
    if (m_options.existing == Existing::keep) {
        throw FileError(m_target, FileError::Problem::exists, "exists already", EEXIST);
    }
    if (S_ISDIR(info.st_mode) ||
        (m_options.existing == Existing::replaceRegular && !S_ISREG(info.st_mode))) {
        failNotRegular(m_target, info.st_mode);
    }
    // A user's file that may not be written is not replaced either, as a shell's redirection
    // would not write it.
    if (m_options.existing == Existing::replaceRegular &&
        isWriteProtected(m_target, info.st_mode)) {
        throw FileError(m_target, FileError::Problem::exists,
                        "is write-protected; make it writable or remove it to replace it", EACCES);
    }
    m_replacedMode = info.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
    m_replacedIsRegular = S_ISREG(info.st_mode);
}

void ReplacingFile::create() {
    const std::string prefix = temporaryPrefixOf(m_target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char random[kTemporarySuffixLength / 2];
        size_t have = 0;
        while (have < sizeof random) {
            const ssize_t got = ::getrandom(random + have, sizeof random - have, 0);
            if (got < 0 && errno != EINTR) {
                failSystem(m_target, "cannot write", errno);
            }
            have += got > 0 ? static_cast<size_t>(got) : 0;
        }
        const std::string name = prefix + tv::hex::encode(random, random + sizeof random);
        m_file.reset(::open(name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                            m_options.mode));
        if (m_file.get() >= 0) {
            m_temporary = name;
            break;
        }
        if (errno != EEXIST) {
            failSystem(m_target, "cannot write", errno);
        }
    }
    if (m_file.get() < 0) {
        failSystem(m_target, "cannot write", EEXIST);
    }
    // A private file is exactly its mode, whatever the umask; a replaced file of the user's keeps
    // its permission bits.
    const bool fixed = m_options.existing == Existing::replaceAny;
    const bool kept =
        m_options.existing == Existing::replaceRegular && m_replaced && m_replacedIsRegular;
    if ((fixed || kept) && ::fchmod(m_file.get(), fixed ? m_options.mode : m_replacedMode) != 0) {
        failSystem(m_target, "cannot set the mode", errno);
    }
}

// The new file takes the target's name only while nothing has it.
void ReplacingFile::putInPlaceOfNothing() {
    if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(), RENAME_NOREPLACE) ==
        0) {
        return;
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without that rename: a hard link takes no name that is there.
        if (::link(m_temporary.c_str(), m_target.c_str()) == 0) {
            ::unlink(m_temporary.c_str());
            return;
        }
        error = errno;
    }
    if (error == EEXIST) {
        throw FileError(m_target, FileError::Problem::exists, "exists already", EEXIST);
    }
    failSystem(m_target, "cannot write", error);
}

void replaceFile(const std::string& target, const void* data, size_t size,
                 const WriteOptions& options) {
    ReplacingFile(target, options).writeAndCommit(data, size);
}

void removeLeftTemporaries(const std::string& target) {
    const std::string prefix = temporaryPrefixOf(target);
    const std::string folder = folderOf(target);
    const std::string namePrefix = prefix.substr(prefix.rfind('/') + 1);
    ::unlink((target + ".tmp").c_str());
    Descriptor opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.get() < 0) {
        return;
    }
    DIR* listing = ::fdopendir(opened.get());
    if (listing == nullptr) {
        return;
    }
    opened.release();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() == namePrefix.size() + kTemporarySuffixLength &&
            name.compare(0, namePrefix.size(), namePrefix) == 0 &&
            name.find_first_not_of("0123456789abcdef", namePrefix.size()) == std::string::npos) {
            ::unlinkat(::dirfd(listing), name.c_str(), 0);
        }
    }
    ::closedir(listing);
}

FileIdentity::FileIdentity(const std::string& path) {
    struct stat info {};
    const int looked = ::stat(path.c_str(), &info);
    const int lookError = errno;
    if (looked == 0) {
        if (S_ISREG(info.st_mode)) {
            m_known = true;
            m_device = info.st_dev;
            m_inode = info.st_ino;
        }
        return;
    }
    // Nothing there yet (or a dangling link, which a write would not follow): the place in the
    // folder. A name that ends in a slash names a folder, no file.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (lookError != ENOENT || name.empty() || name == "." || name == ".." ||
        ::stat(folderOf(path).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    m_known = true;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_name = name;
}

FileIdentity FileIdentity::ofDescriptor(int fd) {
    FileIdentity identity;
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        identity.m_known = true;
        identity.m_device = info.st_dev;
        identity.m_inode = info.st_ino;
    }
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return m_known && other.m_known && m_device == other.m_device && m_inode == other.m_inode &&
           m_name == other.m_name;
}

}  // namespace tv::files
