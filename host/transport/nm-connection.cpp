// The standard-stream connection and the preparation of the process's standard streams.
#include "nm-connection.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>

#include "frame.h"
#include "host-exception.h"
#include "src/fd-streambuf.h"

std::optional<nlohmann::json> NmConnectionInstance::read() {
    return readFrame(*m_in);
}

void NmConnectionInstance::write(const nlohmann::json& value) {
    writeFrame(*m_out, value);
}

namespace {

struct StandardStreams {
    StandardStreams() {
        // A browser that goes away must not kill the host mid-write: writes then fail instead.
        signal(SIGPIPE, SIG_IGN);
        if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
            throw RuntimeException(__FILE__, __LINE__, "_fileno failure");
        }
        const int frames = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (frames == -1) {
            throw RuntimeException(__FILE__, __LINE__, "_fileno failure");
        }
        // Anything a library prints to standard output now lands on standard error.
        if (dup2(STDERR_FILENO, STDOUT_FILENO) == -1) {
            throw RuntimeException(__FILE__, __LINE__, "_setmode failure");
        }
        m_inBuf = std::make_unique<FdStreamBuf>(STDIN_FILENO);
        m_outBuf = std::make_unique<FdStreamBuf>(frames);
        m_in = std::make_unique<std::istream>(m_inBuf.get());
        m_out = std::make_unique<std::ostream>(m_outBuf.get());
        m_connection = std::make_unique<NmConnectionInstance>(m_in.get(), m_out.get());
    }

    std::unique_ptr<FdStreamBuf> m_inBuf;
    std::unique_ptr<FdStreamBuf> m_outBuf;
    std::unique_ptr<std::istream> m_in;
    std::unique_ptr<std::ostream> m_out;
    std::unique_ptr<NmConnectionInstance> m_connection;
};

}  // namespace

NmConnection& nmConnection() {
    static StandardStreams streams;
    return *streams.m_connection;
}
