// GOST R 34.11-2012 digests in software (tv_crypt) for when OpenSSL has no digest of that name,
// i.e. before tvengine is loaded: the GUIDs of tokens and certificates must not depend on it.
// Used by the digest functions of openssl/util and by the GUIDs of the control service.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

// The digest of the bytes for NID 982 (256-bit) or 983 (512-bit); nothing for any other NID.
// Throws RuntimeException when tv_crypt fails.
std::optional<std::vector<unsigned char>> gostSoftwareDigest(int nid, const unsigned char* data,
                                                             size_t length);
