#include "slot_store.h"

#include "token_state.h"

namespace softtoken {

SlotStore::SlotStore(std::string root) : m_root(std::move(root)) {}

std::vector<CK_SLOT_ID> SlotStore::rescan() {
    std::vector<CK_SLOT_ID> changed;
    for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
        const std::string folder = slotFolder(m_root, slot);
        std::string instance;
        if (TokenState::existsIn(folder)) {
            try {
                instance = TokenState::load(folder).instance;
            } catch (const std::exception&) {
                instance.clear();  // half-written or damaged: treat as absent for now
            }
        }
        std::unique_ptr<Token>& current = m_tokens[slot];
        if (current && current->instance() == instance) {
            continue;
        }
        if (!current && instance.empty()) {
            continue;
        }
        current.reset();
        if (!instance.empty()) {
            try {
                current = std::make_unique<Token>(folder);
            } catch (const std::exception&) {
                current.reset();
            }
        }
        changed.push_back(slot);
    }
    return changed;
}

Token* SlotStore::token(CK_SLOT_ID slot) {
    return slot < kSlotCount ? m_tokens[slot].get() : nullptr;
}

}  // namespace softtoken
