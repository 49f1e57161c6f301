// QuorvexImpl: construction, the core it calls and the page's console; the entries live in the
// QuorvexImpl*.cpp files of their operations.
#include "QuorvexImpl.h"

#include "BrowserHost.h"
#include "Crypto.h"
#include "Exception.h"
#include "err.h"

#include <boost/throw_exception.hpp>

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
