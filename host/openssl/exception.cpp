// OpensslException: keeps the text of the most recent queued OpenSSL error.
#include "openssl/exception.h"

#include <openssl/err.h>

namespace {
std::string takeLatestError(const char* file, int line) {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) {
        ERR_clear_error();
        throw RuntimeException(file, line, "Openssl error equals 0");
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}
}  // namespace

OpensslException::OpensslException(const char* file, int line)
    : Exception(file, line), m_message(takeLatestError(file, line)) {}
