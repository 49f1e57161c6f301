// A stream buffer over a file descriptor: buffered reads, unbuffered writes. Lets the
// native-messaging streams use descriptors of our choosing instead of the C++ standard streams.
#pragma once

#include <streambuf>

class FdStreamBuf final : public std::streambuf {
public:
    explicit FdStreamBuf(int fd) : m_fd(fd) {}
    FdStreamBuf(const FdStreamBuf&) = delete;
    FdStreamBuf& operator=(const FdStreamBuf&) = delete;

protected:
    int_type underflow() override;
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    int m_fd;
    char m_buffer[8192];
};
