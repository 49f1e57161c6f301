// Private files over the careful reads and writes of tv/safe_files.h.
#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "tv/safe_files.h"

namespace privatefiles {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment(what + " " + path + ": " + std::strerror(error)));
}

[[noreturn]] void fail(const tv::files::FileError& error) {
    BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment(error.what()));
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

}  // namespace

FileContent read(const std::string& path, size_t sizeLimit) {
    FileContent content;
    try {
        // The key file passes through here: the bytes go straight into the caller's string,
        // which is wiped on every failure.
        tv::files::readFile(path, sizeLimit, content.bytes);
        content.shape = FileContent::Shape::file;
    } catch (const tv::files::FileError& e) {
        switch (e.problem()) {
            case tv::files::FileError::Problem::missing:
                content.shape = FileContent::Shape::missing;
                break;
            case tv::files::FileError::Problem::notRegular:
                content.shape = FileContent::Shape::notAFile;
                break;
            case tv::files::FileError::Problem::tooLarge:
                content.shape = FileContent::Shape::tooLarge;
                break;
            default:
                fail(e);
        }
    }
    return content;
}

void replace(const std::string& path, const std::string& content) {
    try {
        // Temporary files of writers that died go first; the lock keeps others away.
        tv::files::removeLeftTemporaries(path);
        tv::files::ReplacingFile file(path, tv::files::privateFile());
        file.write(content.data(), content.size());
        moveTimeForward(file.descriptor(), path);
        file.commit();
    } catch (const tv::files::FileError& e) {
        fail(e);
    }
}

bool canReplace(const std::string& path, size_t size) {
    // Written piece by piece: the size asked for never sets the memory taken.
    constexpr size_t kPiece = 64 * 1024;
    try {
        // Their room is given back as replace gives it back, so a leftover never says no.
        tv::files::removeLeftTemporaries(path);
        tv::files::ReplacingFile file(path, tv::files::privateFile());
        const std::string filler(std::min(size, kPiece), '\n');
        for (size_t left = size; left > 0;) {
            const size_t piece = std::min(left, filler.size());
            file.write(filler.data(), piece);
            left -= piece;
        }
        return ::fsync(file.descriptor()) == 0;  // the file goes with the object, uncommitted
    } catch (const tv::files::FileError&) {
        return false;
    }
}

void clearPlace(const std::string& path) {
    tv::files::removeLeftTemporaries(path);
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
