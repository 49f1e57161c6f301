// The cache that remembers nothing.
#include "EmptyPinCache.h"

#include <boost/throw_exception.hpp>

#include "Exception.h"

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

// Nothing is shared through it, so no change waits for it.
bool EmptyPinCache::writable() {
    return true;
}

bool EmptyPinCache::keepsPins() const {
    return false;
}
