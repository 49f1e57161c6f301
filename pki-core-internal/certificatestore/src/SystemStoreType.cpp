// Store kinds by the page's number.
#include "SystemStoreType.h"

#include <boost/throw_exception.hpp>

#include "Exception.h"

namespace CertificateStore {

// Only the three named kinds convert; any other integer throws BadParamsException, so a value made
// here holds a known kind.
SystemStoreType SystemStoreType::fromInt(int value) {
    switch (value) {
        case MY:
        case CA:
        case ROOT:
            return SystemStoreType(static_cast<Kind>(value));
        default:
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong system store type"));
    }
}

const char* SystemStoreType::storeName() const {
    switch (m_kind) {
        case MY:
            return "MY";
        case CA:
            return "CA";
        case ROOT:
            return "ROOT";
    }
    // Every named kind returns above; this throw covers only an m_kind outside them, which fromInt
    // never yields.
    throw std::invalid_argument("unexpected store type");
}

}  // namespace CertificateStore
