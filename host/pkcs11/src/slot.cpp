// Slot: the token a slot holds, kept in step with slot events.
#include "pkcs11/slot.h"

namespace tavinel {
namespace pkcs11 {

Slot::Slot(const FunctionList* functions, CK_SLOT_ID slot) : m_functions(functions), m_slot(slot) {
    CK_SLOT_INFO info{};
    m_functions->getSlotInfo(m_slot, &info);
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
        m_token = std::make_shared<Token>(m_functions, m_slot);
    }
}

// The token manager reads the token outside the module's mutex while the event loop may replace
// it; the atomic shared_ptr accesses keep that hand-over free of a torn pointer.
std::shared_ptr<Token> Slot::token() const {
    return std::atomic_load(&m_token);
}

void Slot::update(const CK_SLOT_INFO& info) {
    const std::shared_ptr<Token> held = std::atomic_load(&m_token);
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
        if (!held) {
            std::atomic_store(&m_token, std::make_shared<Token>(m_functions, m_slot));
        }
        return;
    }
    if (held) {
        held->invalidate();
        std::atomic_store(&m_token, std::shared_ptr<Token>());
    }
}

}  // namespace pkcs11
}  // namespace tavinel
