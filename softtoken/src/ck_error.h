// The exception that carries a PKCS#11 return value from deep inside the token to the C_* entry
// point, which turns it back into that value.
#pragma once

#include <stdexcept>

#include <p11-kit/pkcs11.h>

namespace softtoken {

class CkError final : public std::runtime_error {
public:
    explicit CkError(CK_RV rv) : std::runtime_error("PKCS#11 error"), m_rv(rv) {}
    CK_RV rv() const { return m_rv; }

private:
    CK_RV m_rv;
};

// Throws CkError(rv) when the condition does not hold.
inline void require(bool condition, CK_RV rv) {
    if (!condition) {
        throw CkError(rv);
    }
}

}  // namespace softtoken
