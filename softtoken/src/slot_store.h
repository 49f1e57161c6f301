// The sixteen slots and the tokens in them: a slot holds a token when "<root>/slot-N" has one.
// Re-scanning notices tokens put in, taken out or replaced (by softtoken-util, also from other
// processes) and reports those slots as events. A token file that cannot be used leaves its slot
// empty and is told once on standard error, with the file and the reason.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "storage_paths.h"
#include "token.h"

namespace softtoken {

class SlotStore final {
public:
    // Removes what killed commands left in the root (staging folders).
    explicit SlotStore(std::string root);

    // Re-reads the slot folders; returns the slots whose token came, went or was replaced.
    std::vector<CK_SLOT_ID> rescan();
    // nullptr for an empty slot or an id out of range.
    Token* token(CK_SLOT_ID slot);
    const std::string& root() const { return m_root; }

private:
    void tell(CK_SLOT_ID slot, const std::string& file, const std::exception& failure);

    std::string m_root;
    std::array<std::unique_ptr<Token>, kSlotCount> m_tokens;
    // What was told about each slot's token file, with its modification time; empty when fine.
    std::array<std::string, kSlotCount> m_told;
};

}  // namespace softtoken
