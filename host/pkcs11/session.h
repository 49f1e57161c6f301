// A PKCS#11 session on a token's slot: login and object search. One owner; the handle is closed
// when the Session goes. Made by Token::openSession; the host's token keeps one for its life.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/attribute-template.h"
#include "pkcs11/function-list.h"
#include "pkcs11/object.h"

namespace tavinel {
namespace pkcs11 {

class Session {
public:
    // C_OpenSession with `flags` | CKF_SERIAL_SESSION; a failure is thrown and no session exists.
    Session(const FunctionList* functions, CK_SLOT_ID slot, CK_FLAGS flags);
    ~Session();
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    CK_SESSION_HANDLE handle() const { return m_handle; }

    // C_Login with the PIN's bytes unchanged. Failures are thrown (PinIncorrectException, ...).
    void login(const std::string& pin, CK_USER_TYPE userType) const;
    // Every object matching `attributes`, in the module's order. C_FindObjectsFinal always runs.
    std::vector<Object> findObjects(const AttributeTemplate& attributes) const;

private:
    const FunctionList* m_functions;
    CK_SESSION_HANDLE m_handle = 0;
};

}  // namespace pkcs11
}  // namespace tavinel
