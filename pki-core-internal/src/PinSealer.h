// Sealing of cached PINs: AES-256-GCM under a random per-user key kept in its own file (0600),
// bound to the token serial it is stored under and padded so its length says little. A copy of
// the cache file alone reveals no PIN. Used by PinCache under its lock.
#pragma once

#include <boost/optional.hpp>

#include <string>

#include "PrivateFiles.h"
#include "tv/secure_bytes.h"

class PinSealer {
public:
    explicit PinSealer(std::string keyPath);

    // The sealed PIN as one line of Base64; makes the key on first use, and in place of a damaged
    // key file or of anything but a file. Throws InternalErrorException when the key cannot be
    // read or made.
    std::string seal(const std::string& id, const tv::SecureString& pin) const;

    // Reads the key, or makes it when it is missing or damaged, as seal does. Throws
    // InternalErrorException when it can be neither read nor made.
    void requireKey() const;

    // The PIN, or none when there is no key or the value was not sealed under this key and id
    // (another user's key, a damaged or moved value). InternalErrorException when anything but a
    // regular file is in the key's place.
    boost::optional<tv::SecureString> open(const std::string& id, const std::string& sealed) const;

private:
    // The key a read found: none (a damaged file logged) unless a file of the key's size. The
    // bytes read are wiped.
    static boost::optional<tv::SecureBytes> keyIn(privatefiles::FileContent& file);
    // InternalErrorException when anything but a regular file is in the key's place.
    boost::optional<tv::SecureBytes> readKey() const;
    tv::SecureBytes readOrMakeKey() const;

    std::string m_keyPath;
};
