/*
 * Builds the page object around a QuorvexImpl. The constructor keeps the plugin weakly, creates
 * the implementation and the error-code object, then registers properties, constants and methods.
 * Page calls then reach QuorvexImpl through the registered members.
 */
#include "QuorvexApi.h"

#include "ErrorCodesApi.h"
#include "Quorvex.h"

#include <boost/throw_exception.hpp>

QuorvexApi::QuorvexApi(const std::shared_ptr<Quorvex>& plugin,
                       const std::shared_ptr<FB::BrowserHost>& host, Crypto* crypto)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_host(host),
      m_weakHost(m_host),
      m_impl(new QuorvexImpl(crypto, m_weakHost)),
      m_errorCodes(new ErrorCodesApi()) {
    registerProperties();
    registerConstants();
    registerMethods();
}

QuorvexApi::~QuorvexApi() = default;

std::shared_ptr<Quorvex> QuorvexApi::lockPlugin() {
    std::shared_ptr<Quorvex> plugin = m_plugin.lock();
    // Throws a script error to the page once the plugin object is gone.
    if (!plugin) {
        BOOST_THROW_EXCEPTION(FB::script_error("The plugin is invalid"));
    }
    return plugin;
}

std::string QuorvexApi::getVersion() const {
    return "4.10.1.0";
}

std::weak_ptr<FB::JSAPI> QuorvexApi::getErrorCodes() const {
    return m_errorCodes;
}

std::shared_ptr<QuorvexApi> QuorvexApi::selfPtr() {
    return std::static_pointer_cast<QuorvexApi>(shared_from_this());
}

void QuorvexApi::registerProperties() {
    // Both are read-only in effect: a write is accepted and dropped.
    registerProperty(
        "version",
        [this]() { return FB::Promise<FB::variant>::resolved(FB::variant(getVersion())); },
        [](const FB::variant&) {});
    registerProperty(
        "errorCodes",
        [this]() { return FB::Promise<FB::variant>::resolved(FB::variant(getErrorCodes())); },
        [](const FB::variant&) {});
}
