// Where standalone mode gets a token's user PIN when a "pkcs11:" URI names none: the first line of
// a file (pin-source=file:...) or OpenSSL's user-interface prompt. PINs stay in wiping buffers.
// Used by the key loader.
#pragma once

#include <openssl/ui.h>

#include <string>

#include "tv/secure_bytes.h"

namespace tveng {

// Longest PIN read from a file or the prompt.
constexpr size_t kPinMaxLength = 4096;

// The first line of the file without its line break (one trailing CR LF, LF or CR): the line
// break of "echo 1234 > pin" is no part of the PIN. Only a regular file is read, and a FIFO is
// never waited on. 1, or 0 when the file cannot be read (a system error naming the file) or its
// first line is empty (empty_pin).
int pinFromFile(const std::string& path, tv::SecureBytes& pin);
// The PIN typed at "Enter PKCS#11 token PIN: " (no echo) through the UI method (OpenSSL's
// default when NULL) with its callback data. 1, or 0 when nothing was entered.
int pinFromPrompt(UI_METHOD* method, void* callbackData, tv::SecureBytes& pin);

}  // namespace tveng
