// One PKCS#11 slot and the token it holds, if any. Module keeps exactly one Slot per slot id for
// its whole life (so a Slot's address names the slot) and updates it on slot events.
#pragma once

#include <memory>

#include <p11-kit/pkcs11.h>

#include "pkcs11/function-list.h"
#include "pkcs11/token.h"

namespace tavinel {
namespace pkcs11 {

class Slot {
public:
    // Reads the slot information; a present token gets its Token.
    Slot(const FunctionList* functions, CK_SLOT_ID slot);
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    CK_SLOT_ID slotId() const { return m_slot; }
    // The held token, null when the slot is empty.
    std::shared_ptr<Token> token() const;
    // Applies fresh slot information: a token that appeared gets a new Token, one that went is
    // invalidated and dropped; a token still present keeps its Token. Called under Module's mutex.
    void update(const CK_SLOT_INFO& info);

private:
    const FunctionList* m_functions;
    CK_SLOT_ID m_slot;
    std::shared_ptr<Token> m_token;
};

}  // namespace pkcs11
}  // namespace tavinel
