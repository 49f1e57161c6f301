// The cache that remembers nothing.
#include "EmptyPinCache.h"

#include <boost/throw_exception.hpp>

#include "Exception.h"

EmptyPinCache::EmptyPinCache(Reason reason) : m_reason(reason) {}

void EmptyPinCache::save(const std::string&, const tv::SecureString&) {
    BOOST_THROW_EXCEPTION(CannotSavePinInCacheException());
}

boost::optional<tv::SecureString> EmptyPinCache::load(const std::string&) {
    return boost::none;
}

bool EmptyPinCache::remove(const std::string&) {
    return false;
}

std::string EmptyPinCache::revision() const {
    return std::string();
}

void EmptyPinCache::forget(const std::string&, const tv::SecureString&) noexcept {}

// Without a cache anywhere nothing is shared, so no change waits for one; the user's cache that
// could not be opened cannot take the record of a change that the other processes need.
bool EmptyPinCache::writable() {
    return m_reason == Reason::noPlace;
}

bool EmptyPinCache::keepsPins() const {
    return false;
}
