// Where tokens live on disk: the token root folder (TV_SOFTTOKEN_DIR), one folder per slot and a
// shelf for tokens that are out of every slot. Used by the module and by softtoken-util.
#pragma once

#include <string>

#include <p11-kit/pkcs11.h>

namespace softtoken {

constexpr CK_ULONG kSlotCount = 16;

// $TV_SOFTTOKEN_DIR, else $XDG_STATE_HOME/tavinel/softtoken, else ~/.local/state/tavinel/softtoken.
// Throws std::runtime_error naming TV_SOFTTOKEN_DIR when the user has no home folder, or one that
// does not exist.
std::string tokenRoot();
std::string slotFolder(const std::string& root, CK_SLOT_ID slot);
std::string shelfFolder(const std::string& root);

}  // namespace softtoken
