// QuorvexImpl: construction and the core it calls.
#include "QuorvexImpl.h"

#include "BrowserHost.h"
#include "Crypto.h"
#include "Exception.h"
#include "JSObject.h"
#include "convert.h"
#include "err.h"
#include "whenAll.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace {

// Work that the core cannot do yet: the internal error, with the operation named for the log.
template <typename R>
std::function<R()> failingWork(const char* operation) {
    return [operation]() -> R {
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << tag_comment(std::string(operation) + " is not available yet"));
    };
}

// The page objects and arrays among an entry's values, including those directly inside option
// maps and lists: each is read into a container before the work can be made.
void collectPageObjects(const FB::variant& value, std::vector<FB::variant>& out, bool descend) {
    if (value.is_of_type<FB::JSObjectPtr>() && value.cast<FB::JSObjectPtr>()) {
        out.push_back(value);
    } else if (descend && value.is_of_type<FB::VariantMap>()) {
        for (const auto& entry : value.cast<FB::VariantMap>()) {
            collectPageObjects(entry.second, out, false);
        }
    } else if (descend && value.is_of_type<FB::VariantList>()) {
        for (const auto& item : value.cast<FB::VariantList>()) {
            collectPageObjects(item, out, false);
        }
    }
}

}  // namespace

QuorvexImpl::QuorvexImpl(Crypto* crypto, std::weak_ptr<FB::BrowserHost>& host)
    : m_crypto(crypto), m_core(crypto), m_host(host) {}

QuorvexCore& QuorvexImpl::core() {
    if (m_crypto == nullptr) {
        // Start-up could not load the PKCS#11 module: every token call would fail the same way.
        ERR_libp11_error_func("QuorvexImpl::core", P11_R_LOAD_MODULE_ERROR, __FILE__, __LINE__);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return m_core;
}

void QuorvexImpl::warn(const std::string& text) {
    if (const std::shared_ptr<FB::BrowserHost> host = m_host.lock()) {
        host->warn(text);
    }
}

template <typename R>
QuorvexImpl::Work<R> QuorvexImpl::stagedNotBuilt(const char* operation,
                                                 const FB::VariantList& values) {
    std::vector<FB::variant> objects;
    for (const FB::variant& value : values) {
        collectPageObjects(value, objects, true);
    }
    std::vector<FB::Promise<void>> pending;
    for (const FB::variant& object : objects) {
        if (object.cast<FB::JSObjectPtr>()->isArray()) {
            pending.push_back(FB::convertToList(object).then([](const FB::VariantList&) {}));
        } else {
            pending.push_back(FB::convertToMap(object).then([](const FB::VariantMap&) {}));
        }
    }
    FB::Deferred<std::function<R()>> deferred;
    std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // Success only: a failed read leaves the deferred to be released unsettled.
    FB::whenAllPromises(pending).then(
        [self, deferred, operation]() { deferred.resolve(failingWork<R>(operation)); });
    return deferred.promise();
}
