// The host's exception for a failing system call: the thread's last error code and the system's
// English text for it. On Linux the code is errno and the text strerror's in the "C" locale.
#pragma once

#include <cstdint>
#include <string>

#include "host-exception.h"

class Win32Exception : public Exception {
public:
    // Reads the last error itself: construct it right after the failing call.
    Win32Exception(const char* file, int line);
    // For a known code (tests, and callers that saved the code).
    Win32Exception(const char* file, int line, uint32_t code);
    uint32_t code() const noexcept { return m_code; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    uint32_t m_code;
    std::string m_message;
};

// The system's English text for an error code.
std::string systemErrorText(uint32_t code);

#define THROW_WIN32_EXCEPTION() throw Win32Exception(__FILE__, __LINE__)
