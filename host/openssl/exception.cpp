// OpensslException: keeps the code and text of the most recent queued OpenSSL error.
#include "openssl/exception.h"

#include <openssl/err.h>

namespace {
unsigned long takeLatestError(const char* file, int line) {
    // Peeks at the newest error without removing it; the whole queue is cleared below.
    const unsigned long code = ERR_peek_last_error();
    // 0 means nothing is queued. The queue is still cleared, and the constructor throws
    // RuntimeException instead of finishing.
    if (code == 0) {
        ERR_clear_error();
        throw RuntimeException(file, line, "Openssl error equals 0");
    }
    // Leaves the queue empty, so later checks of the queue do not see this error again.
    ERR_clear_error();
    return code;
}

std::string errorText(unsigned long code) {
    char text[256];
    // Writes at most 256 bytes including the terminating NUL, so longer texts are cut.
    ERR_error_string_n(code, text, sizeof text);
    return text;
}
}  // namespace

// m_code is declared before m_message and so is initialised first, which errorText(m_code) relies
// on.
OpensslException::OpensslException(const char* file, int line)
    : Exception(file, line), m_code(takeLatestError(file, line)), m_message(errorText(m_code)) {}

int OpensslException::lib() const noexcept {
    return ERR_GET_LIB(m_code);
}

int OpensslException::reason() const noexcept {
    return ERR_GET_REASON(m_code);
}
