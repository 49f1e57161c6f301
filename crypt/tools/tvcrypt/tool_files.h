// The files the tvcrypt commands read and write, over tv/safe_files.h and tv/command_output.h:
// "-" is standard input or output; a named input must be a regular file (the user's own link is
// followed) and is opened without waiting, so a FIFO or a folder is refused at once and named;
// an output is never one of the files the command reads, gets its new content beside it and
// takes its place only when the command succeeds, and is never written through a link nor into
// anything but a regular file. Failures throw tv::files::FileError, whose text names the file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "tv/command_output.h"
#include "tv/safe_files.h"

namespace tvcrypt {

class InputFile {
public:
    explicit InputFile(const std::string& path)
        : m_name(path == "-" ? "standard input" : path), m_fd(0) {
        if (path != "-") {
            m_file = tv::files::openForReading(path, tv::files::Links::follow);
            m_fd = m_file.get();
        }
    }

    const std::string& name() const { return m_name; }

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

// A file a command reads, as its outputs are checked against it ("-": standard input).
inline tv::files::UsedFile usedInput(const std::string& path) {
    return path == "-" ? tv::files::UsedFile::standardInput() : tv::files::UsedFile(path);
}

// A command's output ("-": standard output), none of the files it uses. A new file gets the mode
// less the umask; a replaced one keeps its own.
inline tv::files::CommandOutput outputFile(
    const std::string& path, const std::vector<tv::files::UsedFile>& uses, mode_t mode,
    tv::files::OutputContent content = tv::files::OutputContent::noKey) {
    if (path == "-") {
        return tv::files::CommandOutput::standardOutput(uses);
    }
    return tv::files::CommandOutput(path, uses, tv::files::userFile(mode), content);
}

}  // namespace tvcrypt
