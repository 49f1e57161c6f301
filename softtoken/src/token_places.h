// The places of the token's own files, where no file a user names may be written: an output
// there would replace one of them, or be taken for a leftover of the token's own writers when
// the token opens. Checked by the tools that write files the user names (softtoken-util's
// certificate file, tvgost-token's public key and signature files).
#pragma once

#include <string>

namespace softtoken {

// Throws std::runtime_error "cannot write <path>: the place of ..." when the path is one of them:
// the files of every token in a slot or on the shelf (token.json, the journal, the lock, a
// temporary name of one of them, anything in objects/), the root's lock, the names of the slots
// and the shelf, anything directly on the shelf. Told apart by the folders they are, whatever way
// the path takes (links, "..", a relative root). Nothing for an empty path.
void refuseTokenPlaces(const std::string& root, const std::string& path);

}  // namespace softtoken
