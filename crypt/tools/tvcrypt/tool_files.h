// The files the tvcrypt commands read and write, over tv/safe_files.h: "-" is standard input or
// output; a named input must be a regular file (the user's own link is followed) and is opened
// without waiting, so a FIFO or a folder is refused at once and named; a named output gets its new
// content beside it and takes its place only when the command succeeds, is never written through
// a link nor into anything but a regular file, and is never the command's own input. Failures
// throw tv::files::FileError, whose text names the file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "tv/safe_files.h"

namespace tvcrypt {

constexpr const char* kStandardInput = "standard input";
constexpr const char* kStandardOutput = "standard output";

class InputFile {
public:
    explicit InputFile(const std::string& path)
        : m_name(path == "-" ? kStandardInput : path), m_fd(0) {
        if (path != "-") {
            m_file = tv::files::openForReading(path, tv::files::Links::follow);
            m_fd = m_file.get();
        }
    }

    const std::string& name() const { return m_name; }
    int fd() const { return m_fd; }

    // Up to size bytes; 0 at the end.
    size_t read(void* buffer, size_t size) {
        for (;;) {
            const ssize_t got = ::read(m_fd, buffer, size);
            if (got >= 0) {
                return static_cast<size_t>(got);
            }
            if (errno != EINTR) {
                tv::files::failSystem(m_name, "cannot read", errno);
            }
        }
    }

private:
    std::string m_name;
    tv::files::Descriptor m_file;
    int m_fd;
};

class OutputFile {
public:
    // A new file gets the mode less the umask; a replaced one keeps its own. The inputs the
    // command reads (none for nullptr) may not be the output.
    OutputFile(const std::string& path, mode_t mode,
               std::initializer_list<const InputFile*> inputs = {})
        : m_name(path == "-" ? kStandardOutput : path) {
        if (path == "-") {
            return;
        }
        for (const InputFile* input : inputs) {
            if (input != nullptr && tv::files::isSameFile(input->fd(), path)) {
                throw tv::files::FileError(
                    path, tv::files::FileError::Problem::exists,
                    "is the input " + input->name() + " too; give another output", EINVAL);
            }
        }
        m_file.emplace(path, tv::files::userFile(mode));
    }

    void write(const void* data, size_t size) {
        if (m_file) {
            m_file->write(data, size);
            return;
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (size > 0) {
            const ssize_t put = ::write(1, bytes, size);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                tv::files::failSystem(m_name, "cannot write", put == 0 ? ENOSPC : errno);
            }
            bytes += put;
            size -= static_cast<size_t>(put);
        }
    }

    // The new content takes the file's place; until then the file keeps what it had.
    void commit() {
        if (m_file) {
            m_file->commit();
        }
    }

private:
    std::string m_name;
    std::optional<tv::files::ReplacingFile> m_file;
};

}  // namespace tvcrypt
