// Byte strings and small helpers shared by every part of the software token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tv/secure_bytes.h"

namespace softtoken {

using Bytes = std::vector<unsigned char>;
// A PIN: wiped whenever its storage goes, on every path out.
using Pin = tv::SecureBytes;

std::string toHex(const Bytes& bytes);
// Throws std::invalid_argument on odd length or a non-hex character.
Bytes fromHex(const std::string& text);
Bytes reversed(Bytes bytes);
Bytes toBytes(const std::string& text);
// Overwrites the bytes before they go back to the allocator.
void wipe(Bytes& bytes);

}  // namespace softtoken
