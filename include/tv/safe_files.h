// Reading and writing files in folders that another program or user may write, or that a user
// names: reads never block (a FIFO is not waited on), take regular files only and stop at a
// bound; writes go to a new file created exclusively under an unpredictable name beside the
// target, are checked to the close and renamed over it, so a failure leaves what was there. Used
// by the PIN cache, the software token, the engine's PIN file, tvlink's store folders and the
// command-line tools (whose outputs are tv/command_output.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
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
              const std::string& doing = "");
    ~FileError() override;
    // The same failure told as "<doing> <path>: <reason>", whatever it was raised with: a tool's
    // one way of saying what it could not do with a file ("cannot write").
    FileError as(const std::string& doing) const;
    const std::string& path() const { return m_path; }
    // What went wrong, without the path: "is a FIFO, not a regular file", "No space left...".
    const std::string& reason() const { return m_reason; }
    Problem problem() const { return m_problem; }
    // errno: ENOENT, EFBIG, EEXIST; ELOOP for a link, EISDIR for a folder, EINVAL for another
    // file that is not regular; EACCES for a write-protected file.
    int error() const { return m_error; }

private:
    std::string m_path;
    std::string m_reason;
    Problem m_problem;
    int m_error;
};

// Throws the FileError of a failed system call: "<doing> <path>: <strerror>", missing for ENOENT.
[[noreturn]] void failSystem(const std::string& path, const std::string& doing, int error);

// Writes all of the bytes to an open descriptor or throws FileError "cannot write <name>: ...".
void writeAll(int fd, const std::string& name, const void* data, size_t size);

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
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Opens a regular file for reading. What the path holds is looked at before opening, so nothing
// else is opened (a device would act on it); the open itself never blocks (a FIFO swapped in
// meanwhile would wait for a writer), and what counts is what the descriptor shows. Throws
// FileError.
Descriptor openForReading(const std::string& path, Links links = Links::refuse);

// Opens a file for appending lines (a log), made with the mode when missing; never through a
// link, never waiting on a FIFO, only a regular file. Throws FileError.
Descriptor openForAppending(const std::string& path, mode_t mode);

// Where a reader puts the bytes it reads: the caller's container (a wiping one for secrets), seen
// through the two things a reader does with it.
class ReadInto {
public:
    // The container made size bytes long (its first bytes kept); its storage.
    virtual unsigned char* resize(size_t size) = 0;
    // Its bytes wiped and the container emptied.
    virtual void clear() = 0;

protected:
    ~ReadInto() = default;
};

// Wipes bytes that may hold a key or a PIN.
void wipeBytes(void* bytes, size_t size);

// Reads at most limit bytes of an open file into out, straight into its storage: true when the
// file ended within the bound; false, with the first limit bytes in out, when it goes on (a
// reader of a first line). Throws FileError, out wiped.
bool readUpTo(const Descriptor& file, const std::string& path, size_t limit, ReadInto& out);

// The whole of a regular file of at most limit bytes into out. A file whose size is past the
// bound is refused before a byte of it is read (tooLarge, EFBIG); one that grows past it while
// it is read, once the bound is reached. Throws FileError (out wiped once the file was open).
void readFile(const std::string& path, size_t limit, ReadInto& out, Links links = Links::refuse);

// The same for any contiguous container of bytes or chars.
template <typename Container>
class ReadIntoContainer final : public ReadInto {
public:
    explicit ReadIntoContainer(Container& container) : m_container(container) {}
    unsigned char* resize(size_t size) override {
        m_container.resize(size);
        return reinterpret_cast<unsigned char*>(m_container.data());
    }
    void clear() override {
        wipeBytes(m_container.data(), m_container.size());
        m_container.clear();
    }

private:
    Container& m_container;
};

template <typename Container>
bool readUpTo(const Descriptor& file, const std::string& path, size_t limit, Container& out) {
    ReadIntoContainer<Container> into(out);
    return readUpTo(file, path, limit, static_cast<ReadInto&>(into));
}

template <typename Container>
void readFile(const std::string& path, size_t limit, Container& out, Links links = Links::refuse) {
    ReadIntoContainer<Container> into(out);
    readFile(path, limit, static_cast<ReadInto&>(into), links);
}

template <typename Container = std::string>
Container readFile(const std::string& path, size_t limit, Links links = Links::refuse) {
    Container out;
    readFile(path, limit, out, links);
    return out;
}

// What a write may replace at its target.
enum class Existing {
    replaceAny,      // anything but a folder; a link is replaced, never followed: the program's
                     // own names in its own folder
    replaceRegular,  // only a regular file that is not write-protected, whose permission bits the
                     // new one takes: a file the user names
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
std::string temporaryPrefixOf(const std::string& target);
constexpr size_t kTemporarySuffixLength = 16;

// A new content for a file, written to an exclusive temporary file beside it and renamed over it
// by commit. Until then the target keeps what it had; a write that is not committed removes its
// temporary file and nothing else.
class ReplacingFile {
public:
    // Looks at the target (a folder, or what the options do not let it replace, is refused now,
    // before any work) and creates the temporary file. Throws FileError.
    ReplacingFile(std::string target, const WriteOptions& options);
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    const std::string& target() const { return m_target; }
    const std::string& temporaryPath() const { return m_temporary; }
    // The temporary file's descriptor, for what the caller sets on it before commit.
    int descriptor() const { return m_file.get(); }

    // Writes all of it or throws FileError naming the target.
    void write(const void* data, size_t size);
    // All of the new content at once, then commit.
    void writeAndCommit(const void* data, size_t size);
    // Flushes the new content to the disk and puts it in the target's place. Throws FileError;
    // the target then keeps what it had.
    void commit();

private:
    void checkTarget();
    void create();
    void putInPlaceOfNothing();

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
void replaceFile(const std::string& target, const void* data, size_t size,
                 const WriteOptions& options);

template <typename Container>
void replaceFile(const std::string& target, const Container& bytes, const WriteOptions& options) {
    replaceFile(target, bytes.data(), bytes.size(), options);
}

// Why files cannot be opened now, when the process is at its limit of open files (`ulimit -n`) or
// the system at its own: "Too many open files (the limit of open files, ulimit -n, is 5)"; empty
// otherwise. For a failure a library tells in its own words (a token module's code), asked while
// what the library held open at the failure is still open: two descriptors that cannot both be
// had now could not then either.
std::string descriptorLimitProblem();

// The folder a path names its file in ("." for a bare name).
std::string folderOf(const std::string& path);

// Removes the temporary files a writer of the target left when it was killed ("<target>.tmp-"
// and 16 hex digits, and "<target>.tmp" of earlier versions). Only for a caller that keeps other
// writers of the target away (a lock).
void removeLeftTemporaries(const std::string& target);

// Which file a name leads to (links followed) or an open descriptor is: its device and inode. A
// name with nothing there yet is known by its folder's device and inode and the name itself, so
// two names of one file still to be made are one too. Anything but a regular file (a terminal, a
// pipe, a folder) and a name that cannot be looked at are no file here, the same as none.
class FileIdentity {
public:
    FileIdentity(const std::string& path);  // implicit: a name is compared as it is
    FileIdentity(const char* path) : FileIdentity(std::string(path)) {}
    static FileIdentity ofDescriptor(int fd);

    bool known() const { return m_known; }
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }

private:
    FileIdentity() = default;

    bool m_known = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::string m_name;  // in the folder of m_device and m_inode, for a name with nothing there
};

// Whether two names, or a name and an open file, are one file (the same file as input and
// output): FileIdentity's one meaning.
inline bool isSameFile(const FileIdentity& one, const FileIdentity& other) {
    return one == other;
}

}  // namespace tv::files
