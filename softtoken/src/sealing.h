// Authenticated encryption of the token's secrets with AES-256-GCM: the token key under a key
// made from a PIN (PIN records), and the secret values of key objects under the token key (object
// files). Used by the PIN records, the object files and the token.
#pragma once

#include <cstddef>

#include "bytes.h"

namespace softtoken {
namespace sealing {

// A key of the token: the token key, or a key made from a PIN. Wiped when it goes.
using Key = tv::SecureBytes;

constexpr size_t kKeyLength = 32;

// Random bytes from the system's generator, not the calling process's OpenSSL, whose random may be
// this very token. Throws CkError(CKR_FUNCTION_FAILED).
void fillRandom(unsigned char* out, size_t length);
// A fresh random key from the system's generator.
Key newKey();
// The nonce, the cipher text and the tag of plain under key, bound to context (which is not
// encrypted but must be the same to open it).
Bytes seal(const Key& key, const tv::SecureBytes& plain, const Bytes& context);
// The plain text of sealed; false when it does not authenticate under key and context (a wrong
// key, a changed byte anywhere, a short or damaged value).
bool open(const Key& key, const Bytes& sealed, const Bytes& context, tv::SecureBytes& plain);

}  // namespace sealing
}  // namespace softtoken
