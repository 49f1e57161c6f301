// PinCacheBase: the PINs a user asked the plug-in to remember, keyed by token serial number.
// Devices log in with a cached PIN by themselves; the plug-in start-up picks PinCache or, when
// that cannot be set up, EmptyPinCache.
#pragma once

#include <boost/optional.hpp>

#include <string>

#include "tv/secure_bytes.h"

class PinCacheBase {
public:
    PinCacheBase() = default;
    PinCacheBase(const PinCacheBase&) = delete;
    PinCacheBase& operator=(const PinCacheBase&) = delete;
    virtual ~PinCacheBase() = default;

    // Adds or replaces the PIN of the token with serial number id.
    virtual void save(const std::string& id, const tv::SecureString& pin) = 0;
    virtual boost::optional<tv::SecureString> load(const std::string& id) = 0;
    // True when there was a PIN to forget.
    virtual bool remove(const std::string& id) = 0;
    // A mark of the cache's state, read without reading the cache: it changes whenever any
    // process writes the cache, so a device learns cheaply when its entry may have changed.
    virtual std::string revision() const = 0;

    // Holds the cache against every other process until unlock (BasicLockable, and the
    // operations above work inside the hold), so that a token's PIN and its entry change as one
    // step: no page tries an entry the token no longer takes. A cache shared with nobody needs
    // no hold.
    virtual void lock() {}
    virtual void unlock() noexcept {}
};
