// Token identity: equality and hash over serial number, model and manufacturer.
#include "token-identity.h"

#include <boost/functional/hash.hpp>

// Tokens are equal only when all three strings match; the slot and the object play no part.
bool tokenIdentityEqual(const TokenBase& a, const TokenBase& b) {
    return a.serialNumber() == b.serialNumber() && a.model() == b.model() &&
           a.manufacturerId() == b.manufacturerId();
}

// Uses the same three fields as tokenIdentityEqual, so tokens that compare equal always hash
// alike.
std::size_t tokenIdentityHash(const TokenBase& token) {
    std::size_t seed = 0;
    boost::hash_combine(seed, boost::hash<std::string>()(token.serialNumber()));
    boost::hash_combine(seed, boost::hash<std::string>()(token.model()));
    boost::hash_combine(seed, boost::hash<std::string>()(token.manufacturerId()));
    return seed;
}
