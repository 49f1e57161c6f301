// Private files: read whole, replace through a synced temporary file and rename.
#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "Exception.h"

namespace privatefiles {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment(what + " " + path + ": " + std::strerror(error)));
}

// Closes the descriptor when the scope ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

void writeAll(int fd, const std::string& content, const std::string& path) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write", path, errno);
        }
        done += static_cast<size_t>(wrote);
    }
}

// Gives the new file a modification time later than the one it replaces, even within one tick
// of the file system's clock: readers tell every replacement apart by it without reading.
void moveTimeForward(int fd, const std::string& replaced) {
    struct stat old {};
    struct stat fresh {};
    if (::lstat(replaced.c_str(), &old) != 0 || ::fstat(fd, &fresh) != 0) {
        return;
    }
    const timespec& before = old.st_mtim;
    const timespec& now = fresh.st_mtim;
    if (now.tv_sec > before.tv_sec ||
        (now.tv_sec == before.tv_sec && now.tv_nsec > before.tv_nsec)) {
        return;
    }
    timespec times[2] = {{0, UTIME_OMIT}, before};
    if (++times[1].tv_nsec == 1000000000L) {
        times[1].tv_nsec = 0;
        ++times[1].tv_sec;
    }
    ::futimens(fd, times);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

FileContent read(const std::string& path, size_t sizeLimit) {
    FileContent content;
    // O_NONBLOCK: opening a pipe waits for its other end, and nothing would come. What the
    // path is counts only as the descriptor shows it, so nothing can be swapped in between.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return content;
        }
        if (errno == ELOOP || errno == ENXIO) {
            // A link, or a socket or device that cannot be opened.
            content.shape = FileContent::Shape::notAFile;
            return content;
        }
        fail("cannot open", path, errno);
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        fail("cannot inspect", path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        content.shape = FileContent::Shape::notAFile;
        return content;
    }
    if (static_cast<unsigned long long>(info.st_size) > sizeLimit) {
        content.shape = FileContent::Shape::tooLarge;
        return content;
    }
    content.shape = FileContent::Shape::file;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", path, errno);
        }
        if (got == 0) {
            break;
        }
        content.bytes.append(buffer, static_cast<size_t>(got));
        if (content.bytes.size() > sizeLimit) {
            // It grew while being read.
            OPENSSL_cleanse(&content.bytes[0], content.bytes.size());
            content.bytes.clear();
            content.shape = FileContent::Shape::tooLarge;
            break;
        }
    }
    OPENSSL_cleanse(buffer, sizeof buffer);  // the key file passes through here
    return content;
}

void replace(const std::string& path, const std::string& content) {
    const std::string temporary = path + ".tmp";
    // A temporary file left by a writer that died goes first; the lock keeps others away.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        fail("cannot remove", temporary, errno);
    }
    Descriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        fail("cannot create", temporary, errno);
    }
    try {
        writeAll(file.get(), content, temporary);
        moveTimeForward(file.get(), path);
        if (::fsync(file.get()) != 0) {
            fail("cannot sync", temporary, errno);
        }
        if (::close(file.release()) != 0) {
            fail("cannot close", temporary, errno);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail("cannot rename", temporary, errno);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself is durable once the folder is synced; a failure here loses nothing.
    const Descriptor folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) {
        ::fsync(folder.get());
    }
}

void clearPlace(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return;
    }
    if (::rmdir(path.c_str()) == 0) {
        return;
    }
    if ((errno != ENOTEMPTY && errno != EEXIST) ||
        ::rename(path.c_str(), (path + ".damaged").c_str()) != 0) {
        fail("cannot move aside", path, errno);
    }
}

void makeFolder(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
}

}  // namespace privatefiles
