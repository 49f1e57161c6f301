// Reading and writing files in folders that another program or user may write, or that a user
// names: reads never block (a FIFO is not waited on), take regular files only and stop at a
// bound; writes go to a new file created exclusively under an unpredictable name beside the
// target, are checked to the close and renamed over it, so a failure leaves what was there. Used
// by the PIN cache, the software token, the engine's PIN file, tvlink's store folders and the
// command-line tools.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tv::files {

// A file operation that failed, with the path, what went wrong and the system's error number.
class FileError : public std::runtime_error {
public:
    enum class Problem {
        missing,     // nothing at the path
        notRegular,  // a link (where none is followed), folder, FIFO, socket or device
        tooLarge,    // more bytes than the reader's bound
        exists,      // a file is there and may not be replaced
        system,      // any other failure of the system
    };
    // The text is "<path>: <reason>", or "<doing> <path>: <reason>" ("cannot write x: ...").
    FileError(const std::string& path, Problem problem, const std::string& reason, int error,
              const std::string& doing = "")
        : std::runtime_error((doing.empty() ? "" : doing + " ") + path + ": " + reason),
          m_path(path),
          m_reason(reason),
          m_problem(problem),
          m_error(error) {}
    // The same failure told as "<doing> <path>: <reason>", whatever it was raised with: a tool's
    // one way of saying what it could not do with a file ("cannot write").
    FileError as(const std::string& doing) const {
        return FileError(m_path, m_problem, m_reason, m_error, doing);
    }
    const std::string& path() const { return m_path; }
    // What went wrong, without the path: "is a FIFO, not a regular file", "No space left...".
    const std::string& reason() const { return m_reason; }
    Problem problem() const { return m_problem; }
    // errno: ENOENT, EFBIG, EEXIST; ELOOP for a link, EISDIR for a folder, EINVAL for another
    // file that is not regular.
    int error() const { return m_error; }

private:
    std::string m_path;
    std::string m_reason;
    Problem m_problem;
    int m_error;
};

// Whether the last part of a path that is a symbolic link is followed. Paths the program makes in
// a folder others may write never are; a path the user names (on the command line, in a setting)
// may be, as the user's own link: a system CA folder is all links.
enum class Links { refuse, follow };

// An open file descriptor, closed when the object goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : m_fd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// What a file of this mode is, in words: "a folder", "a FIFO", ...
inline const char* kindOf(mode_t mode) {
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

[[noreturn]] inline void failSystem(const std::string& path, const std::string& doing, int error) {
    throw FileError(path,
                    error == ENOENT ? FileError::Problem::missing : FileError::Problem::system,
                    std::strerror(error), error, doing);
}

[[noreturn]] inline void failNotRegular(const std::string& path, mode_t mode) {
    const int error = S_ISLNK(mode) ? ELOOP : S_ISDIR(mode) ? EISDIR : EINVAL;
    throw FileError(path, FileError::Problem::notRegular,
                    std::string("is ") + kindOf(mode) + ", not a regular file", error);
}

// The file a non-blocking open of the path gave (fd, or -1 with errno): refused unless it is a
// regular file, then made blocking again. A failed open names what the path holds when that is
// not a regular file (as the open saw it: its last link followed or not), else the system's
// cause. Throws FileError.
inline Descriptor regularFileOpened(int fd, const std::string& path, Links links) {
    const int openError = errno;
    Descriptor file(fd);
    struct stat info {};
    if (file.get() < 0) {
        const int looked =
            links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
        if (looked == 0 && !S_ISREG(info.st_mode)) {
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
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) {
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    return file;
}

// Opens a regular file for reading. What the path holds is looked at before opening, so nothing
// else is opened (a device would act on it); the open itself never blocks (O_NONBLOCK: a FIFO
// swapped in meanwhile would wait for a writer), and what counts is what the descriptor shows.
// Throws FileError.
inline Descriptor openForReading(const std::string& path, Links links = Links::refuse) {
    struct stat info {};
    const int looked =
        links == Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (looked != 0) {
        failSystem(path, "", errno);
    }
    if (!S_ISREG(info.st_mode)) {
        failNotRegular(path, info.st_mode);
    }
    const int nofollow = links == Links::follow ? 0 : O_NOFOLLOW;
    return regularFileOpened(
        ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow), path, links);
}

// Wipes the bytes of a container (the caller's may hold a key or a PIN) and empties it.
template <typename Container>
void wipeContainer(Container& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(&bytes[0], bytes.size());
    }
    bytes.clear();
}

// Reads at most limit bytes of an open file into out (any contiguous container of bytes: a wiping
// one for secrets), straight into its storage. True when the file ended within the bound; false,
// with the first limit bytes in out, when it goes on. Throws FileError, out wiped.
template <typename Container>
bool readUpTo(const Descriptor& file, const std::string& path, size_t limit, Container& out) {
    wipeContainer(out);
    struct stat info {};
    const size_t expected =
        ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
    // One byte past the bound shows whether the file goes on. The first size fits the whole file,
    // so that its bytes are never copied to a larger buffer (which only a wiping container would
    // leave wiped) unless the file grows while it is read.
    const size_t bound = limit == static_cast<size_t>(-1) ? limit : limit + 1;
    out.resize(std::min(bound, std::max<size_t>(expected + 1, 4096)));
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (have == bound) {
                break;
            }
            out.resize(std::min(bound, have * 2));
        }
        const ssize_t got = ::read(file.get(), &out[have], out.size() - have);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            wipeContainer(out);
            failSystem(path, "cannot read", error);
        }
        if (got == 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    if (have > limit) {
        OPENSSL_cleanse(&out[limit], have - limit);
        out.resize(limit);
        return false;
    }
    out.resize(have);
    return true;
}

// The whole of a regular file of at most limit bytes into out. Throws FileError (too large:
// EFBIG), out wiped.
template <typename Container>
void readFile(const std::string& path, size_t limit, Container& out, Links links = Links::refuse) {
    const Descriptor file = openForReading(path, links);
    if (!readUpTo(file, path, limit, out)) {
        wipeContainer(out);
        throw FileError(path, FileError::Problem::tooLarge,
                        "larger than " + std::to_string(limit) + " bytes", EFBIG);
    }
}

template <typename Container = std::string>
Container readFile(const std::string& path, size_t limit, Links links = Links::refuse) {
    Container out;
    readFile(path, limit, out, links);
    return out;
}

// Opens a file for appending lines (a log), made with the mode when missing; never through a
// link, never waiting on a FIFO, only a regular file. Throws FileError.
inline Descriptor openForAppending(const std::string& path, mode_t mode) {
    return regularFileOpened(
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
               mode),
        path, Links::refuse);
}

// What a write may replace at its target.
enum class Existing {
    replaceAny,      // anything but a folder; a link is replaced, never followed: the program's
                     // own names in its own folder
    replaceRegular,  // only a regular file, whose permission bits the new one takes: a file the
                     // user names
    keep,            // nothing: a file that is there stays (EEXIST)
};

struct WriteOptions {
    mode_t mode;        // of a new file: less the umask, except for replaceAny, which sets it
    Existing existing;  // what may be replaced
    bool syncFolder;    // the rename made durable too
};

// A private file of the program's own (0600), replacing whatever was put at its name.
inline WriteOptions privateFile(bool syncFolder = true) {
    return {0600, Existing::replaceAny, syncFolder};
}
// A file the user names: a new one with the mode less the umask, or a regular file replaced.
inline WriteOptions userFile(mode_t mode = 0666) {
    return {mode, Existing::replaceRegular, false};
}
// A file the user names that must not be there yet (a private key).
inline WriteOptions newUserFile(mode_t mode) {
    return {mode, Existing::keep, false};
}

// "<target>.tmp-" and 16 random hex digits: the names of the temporary files beside a target.
inline std::string temporaryPrefixOf(const std::string& target) {
    const size_t slash = target.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Within the 255 bytes of a name, whatever the target's.
    const size_t nameLength = std::min<size_t>(target.size() - nameStart, 200);
    return target.substr(0, nameStart + nameLength) + ".tmp-";
}
constexpr size_t kTemporarySuffixLength = 16;

inline std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A new content for a file, written to an exclusive temporary file beside it and renamed over it
// by commit. Until then the target keeps what it had; a write that is not committed removes its
// temporary file and nothing else.
class ReplacingFile {
public:
    // Looks at the target (a folder, or what the options do not let it replace, is refused now,
    // before any work) and creates the temporary file. Throws FileError.
    ReplacingFile(std::string target, const WriteOptions& options)
        : m_target(std::move(target)), m_options(options) {
        checkTarget();
        create();
    }
    ~ReplacingFile() {
        m_file.reset();
        if (!m_committed && !m_temporary.empty()) {
            ::unlink(m_temporary.c_str());
        }
    }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    const std::string& target() const { return m_target; }
    const std::string& temporaryPath() const { return m_temporary; }
    // The temporary file's descriptor, for what the caller sets on it before commit.
    int descriptor() const { return m_file.get(); }

    // Writes all of it or throws FileError naming the target.
    void write(const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(m_file.get(), bytes, size);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                failSystem(m_target, "cannot write", put == 0 ? ENOSPC : errno);
            }
            bytes += put;
            size -= static_cast<size_t>(put);
        }
    }

    // All of the new content at once, then commit.
    void writeAndCommit(const void* data, size_t size) {
        write(data, size);
        commit();
    }

    // Flushes the new content to the disk and puts it in the target's place. Throws FileError;
    // the target then keeps what it had.
    void commit() {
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

private:
    void checkTarget() {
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
        m_replacedMode = info.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
        m_replacedIsRegular = S_ISREG(info.st_mode);
    }

    void create() {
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
            char suffix[kTemporarySuffixLength + 1];
            for (size_t i = 0; i < sizeof random; ++i) {
                std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
            }
            const std::string name = prefix + suffix;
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
        // A private file is exactly its mode, whatever the umask; a replaced file of the user's
        // keeps its permission bits.
        const bool fixed = m_options.existing == Existing::replaceAny;
        const bool kept =
            m_options.existing == Existing::replaceRegular && m_replaced && m_replacedIsRegular;
        if ((fixed || kept) &&
            ::fchmod(m_file.get(), fixed ? m_options.mode : m_replacedMode) != 0) {
            failSystem(m_target, "cannot set the mode", errno);
        }
    }

    // The new file takes the target's name only while nothing has it.
    void putInPlaceOfNothing() {
        if (::renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_target.c_str(),
                        RENAME_NOREPLACE) == 0) {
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

    std::string m_target;
    WriteOptions m_options;
    std::string m_temporary;
    Descriptor m_file;
    bool m_committed = false;
    bool m_replaced = false;
    bool m_replacedIsRegular = false;
    mode_t m_replacedMode = 0;
};

// Replaces the target's content with the bytes. Throws FileError; the target then keeps what it
// had.
inline void replaceFile(const std::string& target, const void* data, size_t size,
                        const WriteOptions& options) {
    ReplacingFile(target, options).writeAndCommit(data, size);
}

template <typename Container>
void replaceFile(const std::string& target, const Container& bytes, const WriteOptions& options) {
    replaceFile(target, bytes.data(), bytes.size(), options);
}

// The file a command-line tool writes at its end, named by the user: made beside its target when
// the command starts, so that a place that cannot be written stops the command before it does
// anything, and put in the target's place only when all of it is written; a failed command leaves
// what was there. Every failure is a FileError told as "cannot write <path>: <reason>".
class CommandOutput {
public:
    explicit CommandOutput(const std::string& path) try : m_file(path, userFile()) {
    } catch (const FileError& e) {
        throw e.as("cannot write");
    }

    const std::string& target() const { return m_file.target(); }

    void writeAndCommit(const void* data, size_t size) {
        try {
            m_file.writeAndCommit(data, size);
        } catch (const FileError& e) {
            throw e.as("cannot write");
        }
    }

private:
    ReplacingFile m_file;
};

// Removes the temporary files a writer of the target left when it was killed ("<target>.tmp-"
// and 16 hex digits, and "<target>.tmp" of earlier versions). Only for a caller that keeps other
// writers of the target away (a lock).
inline void removeLeftTemporaries(const std::string& target) {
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

// Whether the open file and the file at path are one (the same file as input and output).
inline bool isSameFile(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether two paths lead to one file; false when either leads to none.
inline bool isSameFile(const std::string& first, const std::string& second) {
    struct stat one {};
    struct stat other {};
    return ::stat(first.c_str(), &one) == 0 && ::stat(second.c_str(), &other) == 0 &&
           one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace tv::files
