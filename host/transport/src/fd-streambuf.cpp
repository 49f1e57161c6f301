// Reads and writes on a descriptor, retrying interrupted and partial calls.
#include "fd-streambuf.h"

#include <unistd.h>

#include <cerrno>

FdStreamBuf::int_type FdStreamBuf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    ssize_t got;
    do {
        got = ::read(m_fd, m_buffer, sizeof m_buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        return traits_type::eof();
    }
    // The get area covers only the bytes actually read.
    setg(m_buffer, m_buffer, m_buffer + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize FdStreamBuf::xsputn(const char* data, std::streamsize size) {
    std::streamsize done = 0;
    while (done < size) {
        const ssize_t put = ::write(m_fd, data + done, static_cast<size_t>(size - done));
        // A write interrupted by a signal is retried. A partial write continues from where it
        // stopped.
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // On 0 or a real error (for example EPIPE when SIGPIPE is ignored), the short count goes
        // back to ostream::write, which then sets badbit.
        if (put <= 0) {
            break;
        }
        done += put;
    }
    return done;
}

FdStreamBuf::int_type FdStreamBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) {
        return traits_type::not_eof(ch);
    }
    const char c = traits_type::to_char_type(ch);
    // No put area is ever set, so every single character lands here and goes straight to the
    // descriptor.
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}
