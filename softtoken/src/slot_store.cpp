#include "slot_store.h"

#include <cerrno>

#include "file_util.h"
#include "staging_folders.h"
#include "token_state.h"
#include "warning.h"

namespace softtoken {

SlotStore::SlotStore(std::string root) : m_root(std::move(root)) {
    removeStagingLeftovers(m_root);
}

std::vector<CK_SLOT_ID> SlotStore::rescan() {
    std::vector<CK_SLOT_ID> changed;
    for (CK_SLOT_ID slot = 0; slot < kSlotCount; ++slot) {
        const std::string folder = slotFolder(m_root, slot);
        const std::string file = folder + "/token.json";
        std::string instance;
        if (TokenState::existsIn(folder)) {
            try {
                instance = TokenState::load(folder).instance;
            } catch (const TokenFileError& e) {
                tell(slot, file, e);
                if (e.error() == EMFILE || e.error() == ENFILE || e.error() == ENOMEM) {
                    // The process is short of descriptors or memory for a moment: the token is
                    // not known to be gone, so the slot keeps it and its sessions and logins.
                    continue;
                }
                instance.clear();  // written atomically, so damaged: the slot shows no token
            }
        } else {
            m_told[slot].clear();
        }
        std::unique_ptr<Token>& current = m_tokens[slot];
        if (current && current->instance() == instance) {
            m_told[slot].clear();
            continue;
        }
        if (!current && instance.empty()) {
            continue;
        }
        current.reset();
        if (!instance.empty()) {
            try {
                current = std::make_unique<Token>(folder);
                m_told[slot].clear();
            } catch (const std::exception& e) {
                current.reset();
                tell(slot, file, e);
            }
        }
        changed.push_back(slot);
    }
    return changed;
}

void SlotStore::tell(CK_SLOT_ID slot, const std::string& file, const std::exception& failure) {
    // A token file error names the file itself.
    const std::string what = dynamic_cast<const TokenFileError*>(&failure) != nullptr
                                 ? failure.what()
                                 : file + ": " + tokenFileReason(failure);
    const std::string told = std::to_string(stampOf(file).mtime) + " " + what;
    if (m_told[slot] != told) {
        m_told[slot] = told;
        warn("slot " + std::to_string(slot) + ": cannot use token file " + what);
    }
}

Token* SlotStore::token(CK_SLOT_ID slot) {
    return slot < kSlotCount ? m_tokens[slot].get() : nullptr;
}

}  // namespace softtoken
