// One PKCS#11 session: its slot and flags, the object search in progress and one operation of
// each kind (sign, verify, encrypt, decrypt, digest), each keeping its input until it ends.
#pragma once

#include <optional>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "attributes.h"
#include "mechanism.h"

namespace softtoken {

struct CryptoOperation {
    // How the caller runs the operation: one call with all the data (and its length queries), or
    // updates and a final call. Set by the first call after the init; a call of the other kind is
    // refused, and ends the operation as any failed call does.
    enum class Parts { NotYet, Single, Multi };

    bool active = false;
    Parts parts = Parts::NotYet;
    Mechanism mechanism;
    CK_OBJECT_HANDLE keyHandle = 0;
    Attributes key;  // snapshot taken at init
    Bytes data;      // the input of the updates so far
    // Kept between a length query and the call that fetches it: made over data and the final
    // call's own input (resultFor), and the answer to that call only.
    std::optional<Bytes> result;
    Bytes resultFor;

    void start(Mechanism m, CK_OBJECT_HANDLE handle, Attributes keyAttrs);
    // Takes a call of the kind; CkError(CKR_OPERATION_ACTIVE) when the operation runs as the
    // other: PKCS#11 ends neither a multi-part operation with a single-part call nor the reverse.
    void takeCall(Parts kind);
    // Forgets a kept result (more input came).
    void dropResult();
    void reset();
};

class Session final {
public:
    Session(CK_SESSION_HANDLE handle, CK_SLOT_ID slot, CK_FLAGS flags)
        : m_handle(handle), m_slot(slot), m_flags(flags) {}
    ~Session();

    // True while an operation with a key (sign, verify, encrypt, decrypt) is under way.
    bool hasKeyOperation() const;
    // Ends every operation and the search (at logout: the keys close).
    void endOperations();

    CK_SESSION_HANDLE handle() const { return m_handle; }
    CK_SLOT_ID slot() const { return m_slot; }
    CK_FLAGS flags() const { return m_flags; }
    bool readWrite() const { return (m_flags & CKF_RW_SESSION) != 0; }

    struct Search {
        bool active = false;
        std::vector<CK_OBJECT_HANDLE> results;
        size_t position = 0;
    };
    Search search;
    CryptoOperation sign;
    CryptoOperation verify;
    CryptoOperation encrypt;
    CryptoOperation decrypt;
    CryptoOperation digest;

private:
    CK_SESSION_HANDLE m_handle;
    CK_SLOT_ID m_slot;
    CK_FLAGS m_flags;
};

}  // namespace softtoken
