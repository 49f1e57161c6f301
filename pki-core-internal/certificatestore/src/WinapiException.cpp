// The system store's error texts.
#include "WinapiException.h"

namespace CertificateStore {

WinapiException::WinapiException(const std::string& message, int32_t code)
    : std::runtime_error(message), m_code(code) {}

// The code goes into the text and into m_code: ("open failed", 5) gives "open failed; error code:
// 5".
WinapiException WinapiException::failure(const std::string& message, int32_t code) {
    return WinapiException(message + "; error code: " + std::to_string(code), code);
}

WinapiException WinapiException::unexpectedEnd(std::initializer_list<int32_t> expected,
                                               int32_t code) {
    // For expected {1, 2} and code 3 the text becomes "Expected one of Winapi errors: [1, 2];
    // actual error code: 3"; an empty list gives "[]".
    std::string text = "Expected one of Winapi errors: [";
    // Keeps the ", " separator off the first value.
    bool first = true;
    for (const int32_t value : expected) {
        text += (first ? "" : ", ") + std::to_string(value);
        first = false;
    }
    text += "]; actual error code: " + std::to_string(code);
    return WinapiException(text, code);
}

}  // namespace CertificateStore
