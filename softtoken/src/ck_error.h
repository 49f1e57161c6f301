// The exception that carries a PKCS#11 return value from deep inside the token to the C_* entry
// point, and the one guard there that turns any exception back into a return value.
#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include <p11-kit/pkcs11.h>

namespace softtoken {

class CkError final : public std::runtime_error {
public:
    explicit CkError(CK_RV rv) : std::runtime_error("PKCS#11 error"), m_rv(rv) {}
    // With the cause (a storage failure's text) for the token's tools; the module hands out only
    // the code.
    CkError(CK_RV rv, const std::string& cause) : std::runtime_error(cause), m_rv(rv) {}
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

// Runs an entry point's body: a CkError becomes its value, an allocation failure
// CKR_HOST_MEMORY, anything else CKR_GENERAL_ERROR.
template <class Body>
CK_RV guardCkCall(Body&& body) noexcept {
    try {
        return body();
    } catch (const CkError& e) {
        return e.rv();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

}  // namespace softtoken
