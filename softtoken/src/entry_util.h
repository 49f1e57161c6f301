// Small helpers shared by the C_* entry-point files: PIN copies, padded texts, the PKCS#11
// two-call output convention.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "bytes.h"
#include "ck_error.h"

namespace softtoken {

inline Pin pinBytes(const CK_UTF8CHAR* pin, CK_ULONG len) {
    require(pin != nullptr || len == 0, CKR_ARGUMENTS_BAD);
    return pin != nullptr ? Pin(pin, pin + len) : Pin();
}

inline Bytes inputBytes(const CK_BYTE* data, CK_ULONG len) {
    require(data != nullptr || len == 0, CKR_ARGUMENTS_BAD);
    return data != nullptr ? Bytes(data, data + len) : Bytes();
}

inline void padText(CK_UTF8CHAR* dst, size_t width, const std::string& text) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, text.data(), text.size() < width ? text.size() : width);
}

// Copies out (bytes, or slot, mechanism and profile numbers) to the caller's buffer: NULL asks for
// the length, a short buffer gives CKR_BUFFER_TOO_SMALL with the length needed.
template <class T>
CK_RV putOutput(const std::vector<T>& out, T* buffer, CK_ULONG* length) {
    if (buffer == nullptr) {
        *length = out.size();
        return CKR_OK;
    }
    if (*length < out.size()) {
        *length = out.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(out.begin(), out.end(), buffer);
    *length = out.size();
    return CKR_OK;
}

}  // namespace softtoken
