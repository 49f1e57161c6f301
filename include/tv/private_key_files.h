// Whether a file the user names holds a private or secret key, in a form the project's tools read:
// the one check before a tool's output (a public key, a signature, a certificate, ciphertext)
// replaces a file, so that names given the wrong way round never cost a key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tv::files {

// The largest file looked into: a key file, even a PEM file of a chain and its key, is far
// smaller; a larger file is none of them.
constexpr size_t kMaxPrivateKeyFile = 1024 * 1024;

// What kind of key the bytes hold ("a PEM private key"), or empty when none. Recognised are what
// no other file is taken for:
// - PEM: a block whose label ends in "PRIVATE KEY" ("PRIVATE KEY", "ENCRYPTED PRIVATE KEY",
//   "RSA PRIVATE KEY", "EC PRIVATE KEY" and the like), anywhere in the file;
// - DER: the whole file one PKCS#8 private key, plain or encrypted with a password-based scheme,
//   or one RSA, EC or DSA private key of its own structure;
// - tvcrypt's key file: a word "private" followed by hexadecimal digits, among the words taken
//   two at a time;
// - a secret key file as tvcrypt encrypt --key-file reads it: 64 hexadecimal digits (32 bytes) and
//   white space, nothing else.
std::string privateKeyKind(std::string_view bytes);

// The same for the regular file at the path (no link followed): empty too when there is none,
// nothing but a regular file, one larger than kMaxPrivateKeyFile, or one that cannot be read.
std::string privateKeyKindOfFile(const std::string& path);

}  // namespace tv::files
