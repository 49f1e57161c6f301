// An object found in a session: a copyable (function list, session, object handle) value, valid
// only while its session stays open. Used by the host's token code to read attributes.
#pragma once

#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/attribute-template.h"
#include "pkcs11/function-list.h"

namespace tavinel {
namespace pkcs11 {

class Object {
public:
    Object(const FunctionList* functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle)
        : m_functions(functions), m_session(session), m_handle(handle) {}

    CK_SESSION_HANDLE session() const { return m_session; }
    CK_OBJECT_HANDLE handle() const { return m_handle; }

    // The object's values of `types` (a type given twice is read once). Two C_GetAttributeValue
    // passes: lengths, then values into the template's own storage. One unreadable attribute
    // fails the whole read with its PKCS#11 exception.
    AttributeTemplate getAttributes(const std::vector<CK_ATTRIBUTE_TYPE>& types) const;

private:
    const FunctionList* m_functions;
    CK_SESSION_HANDLE m_session;
    CK_OBJECT_HANDLE m_handle;
};

}  // namespace pkcs11
}  // namespace tavinel
