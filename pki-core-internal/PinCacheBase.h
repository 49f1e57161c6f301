// PinCacheBase: the PINs a user asked the plug-in to remember, keyed by token serial number.
// Devices log in with a cached PIN by themselves; the plug-in start-up picks PinCache or, when
// that cannot be set up, EmptyPinCache (which takes no PIN change when the user's cache exists
// but could not be opened).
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

    // Takes the id's entry out when it still holds pin, a PIN the token no longer takes, so that
    // no page tries it again; an entry another page saved since stays. Never throws: a cache
    // that cannot be written remembers this in the process instead (PinCache), and the refusal
    // on the token keeps the other processes from trying it until the next right PIN.
    virtual void forget(const std::string& id, const tv::SecureString& pin) noexcept = 0;
    // False when the cache keeps PINs but cannot take a write now (its folder full or read-only,
    // its files not this user's to read), or is the user's but could not be opened: a change of
    // a token's PIN could not reach the other processes. A cache that keeps nothing because the
    // user has none anywhere has nothing to record.
    virtual bool writable() = 0;
    // False for a cache that keeps nothing: no process shares a PIN or a PIN change's record
    // through it.
    virtual bool keepsPins() const { return true; }

    // Holds the cache against every other process until unlock (BasicLockable, and the
    // operations above work inside the hold), so that a token's PIN and its entry change as one
    // step: no page tries an entry the token no longer takes. A cache shared with nobody needs
    // no hold.
    virtual void lock() {}
    virtual void unlock() noexcept {}
};
