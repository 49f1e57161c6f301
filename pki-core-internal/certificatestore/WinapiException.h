// WinapiException: a system store that cannot be opened or read to its end. Not one of the
// core's Exception classes: it carries the system's own error number (errno here) and text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace CertificateStore {

class WinapiException : public std::runtime_error {
public:
    WinapiException(const std::string& message, int32_t code);

    // "<message>; error code: <code>"
    static WinapiException failure(const std::string& message, int32_t code);
    // "Expected one of Winapi errors: [<expected>]; actual error code: <code>"
    static WinapiException unexpectedEnd(std::initializer_list<int32_t> expected, int32_t code);

    int32_t code() const noexcept { return m_code; }

private:
    int32_t m_code;
};

}  // namespace CertificateStore
