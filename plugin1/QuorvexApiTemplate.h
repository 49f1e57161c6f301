// plugin1::QuorvexApiTemplate: the scriptable object a page of npQuorvex uses, one per plug-in
// instance, over an implementation object (QuorvexImpl; tests put a stand-in there). It
// registers plug-in 2's page API (properties "version" and "errorCodes", 87 constants, 48
// methods), but each method takes two further optional arguments, a success and an error
// callback, and answers with a plain value: synchronously without both callbacks, otherwise at
// once with the empty value while the work is queued on the instance's worker (QuorvexFunctions).
// A method whose trailing options are optional or not read may leave them out before the two
// callbacks.
#pragma once

#include "plugin1/Quorvex.h"
#include "plugin1/QuorvexFunctions.h"
#include "ErrorCodesApi.h"
#include "Exception.h"
#include "PageConstants.h"

#include "fb1/InvokeAsync.h"
#include "JSAPIAuto.h"
#include "MethodWrapper.h"
#include "script_error.h"

#include <boost/optional.hpp>
#include <boost/throw_exception.hpp>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

class Crypto;

namespace plugin1 {

// What the page receives for a failure outside the core's family when it gave no error callback.
inline constexpr const char* kDefaultErrorText = "Exception::defaultErrorCode()";
inline constexpr const char* kPluginInvalid = "The plugin is invalid";

template <typename Impl>
class QuorvexApiTemplate : public FB::JSAPIAuto {
public:
    using Callback = boost::optional<FB::JSObjectPtr>;

    QuorvexApiTemplate(const std::shared_ptr<Quorvex>& plugin, const FB::BrowserHostPtr& host,
                       Crypto* crypto);
    ~QuorvexApiTemplate() override = default;

    // The plug-in instance while a method runs; "The plugin is invalid" once it is gone.
    std::shared_ptr<Quorvex> lockPlugin();

    std::string getVersion() const { return "4.10.1.0"; }
    std::weak_ptr<FB::JSAPI> getErrorCodes() const { return m_errorCodes; }

    // The method member behind one page method. `options` is the page's value of the trailing
    // options of a method that may leave them out, else null: with it, a lone success callback
    // means the page left the options out, and the callbacks move up one place.
    template <auto Member, typename... Args>
    typename MemberResult<decltype(Member)>::type call(Callback success, Callback error,
                                                       const FB::variant* options,
                                                       const Args&... args);

private:
    template <typename Member>
    struct Binder;

    template <auto Member, bool kOptionsMayBeLeftOut = false>
    void addMethod(const std::string& name);
    void registerProperties();
    void registerMethods();

    std::weak_ptr<Quorvex> m_plugin;
    FB::BrowserHostPtr m_host;
    Impl m_impl;
    std::shared_ptr<ErrorCodesApi> m_errorCodes;
};

// Makes the page method of an implementation member: the member's arguments, then the two
// callbacks, checked and converted by the framework's method wrapper.
template <typename Impl>
template <typename C, typename R, typename... Args>
struct QuorvexApiTemplate<Impl>::Binder<R (C::*)(Args...)> {
    template <auto Member, bool kOptionsMayBeLeftOut>
    static FB::CallMethodFunctor make(QuorvexApiTemplate* api) {
        if constexpr (kOptionsMayBeLeftOut) {
            return withPageOptions<Member>(api, std::make_index_sequence<sizeof...(Args) - 1>());
        } else {
            std::function<R(std::decay_t<Args>..., Callback, Callback)> method =
                [api](std::decay_t<Args>... args, Callback success, Callback error) -> R {
                return api->template call<Member>(std::move(success), std::move(error), nullptr,
                                                  args...);
            };
            return FB::make_function_method(std::move(method));
        }
    }

    // The trailing options are taken as the page gave them, so that a callback there can still
    // be one, and converted as the wrapper converts them, with its errors.
    template <auto Member, size_t... I>
    static FB::CallMethodFunctor withPageOptions(QuorvexApiTemplate* api,
                                                 std::index_sequence<I...>) {
        using Arguments = std::tuple<std::decay_t<Args>...>;
        using Options = std::tuple_element_t<sizeof...(I), Arguments>;
        using PageOptions = std::conditional_t<FB::detail::IsOptional<Options>::value,
                                               boost::optional<FB::variant>, FB::variant>;
        std::function<R(std::tuple_element_t<I, Arguments>..., PageOptions, Callback, Callback)>
            method = [api](std::tuple_element_t<I, Arguments>... leading, PageOptions given,
                           Callback success, Callback error) -> R {
            FB::variant value;
            if constexpr (std::is_same_v<PageOptions, FB::variant>) {
                value = given;
            } else if (given) {
                value = *given;
            }
            return api->template call<Member>(
                std::move(success), std::move(error), &value, leading...,
                FB::convertArgumentAt<Options>(value, sizeof...(Args)));
        };
        return FB::make_function_method(std::move(method));
    }
};

template <typename Impl>
QuorvexApiTemplate<Impl>::QuorvexApiTemplate(const std::shared_ptr<Quorvex>& plugin,
                                             const FB::BrowserHostPtr& host, Crypto* crypto)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      m_plugin(plugin),
      m_host(host),
      m_impl(crypto),
      m_errorCodes(std::make_shared<ErrorCodesApi>()) {
    registerProperties();
    registerPageConstants(*this);
    registerMethods();
}

template <typename Impl>
std::shared_ptr<Quorvex> QuorvexApiTemplate<Impl>::lockPlugin() {
    std::shared_ptr<Quorvex> plugin = m_plugin.lock();
    if (!plugin) {
        BOOST_THROW_EXCEPTION(FB::script_error(kPluginInvalid));
    }
    return plugin;
}

template <typename Impl>
template <auto Member, typename... Args>
typename MemberResult<decltype(Member)>::type QuorvexApiTemplate<Impl>::call(
    Callback success, Callback error, const FB::variant* options, const Args&... args) {
    using R = typename MemberResult<decltype(Member)>::type;
    try {
        if (options != nullptr && success && !error) {
            // The options' value stays the member's options as well.
            const FB::JSObjectPtr converted =
                FB::convertArgumentAt<FB::JSObjectPtr>(*options, sizeof...(Args));
            error = success;
            success = converted;
        }
        const std::shared_ptr<Quorvex> plugin = lockPlugin();
        if (success && error) {
            const std::function<void()> task = std::bind(
                &QuorvexFunctions::run<Impl, Member, Args...>, &m_impl, args..., *success, *error);
            if (!plugin->schedule(task)) {
                throw FB::script_error(kPluginInvalid);
            }
            return R();
        }
        return std::invoke(Member, m_impl, args...);
    } catch (const Exception& e) {
        throw FB::script_error(std::to_string(e.errorCode()));
    } catch (const std::exception& e) {
        if (!error) {
            throw FB::script_error(kDefaultErrorText);
        }
        FB1::InvokeAsync(*error, FB::VariantList{FB::variant(kOtherFailureCode),
                                                 FB::variant(std::string(e.what()))});
        return R();
    }
}

template <typename Impl>
template <auto Member, bool kOptionsMayBeLeftOut>
void QuorvexApiTemplate<Impl>::addMethod(const std::string& name) {
    registerMethod(name,
                   Binder<decltype(Member)>::template make<Member, kOptionsMayBeLeftOut>(this));
}

template <typename Impl>
void QuorvexApiTemplate<Impl>::registerProperties() {
    // Getters only: a write by the page is accepted and has no effect.
    registerProperty(
        "version",
        [this]() { return FB::Promise<FB::variant>::resolved(FB::variant(getVersion())); },
        [](const FB::variant&) {});
    registerProperty(
        "errorCodes",
        [this]() { return FB::Promise<FB::variant>::resolved(FB::variant(getErrorCodes())); },
        [](const FB::variant&) {});
}

template <typename Impl>
void QuorvexApiTemplate<Impl>::registerMethods() {
    // `true`: the trailing options are optional or not read, and may be left out before the two
    // callbacks.
    addMethod<&Impl::authenticate>("authenticate");
    addMethod<&Impl::changePin>("changePin");
    addMethod<&Impl::cmsDecrypt>("cmsDecrypt");
    addMethod<&Impl::cmsEncrypt>("cmsEncrypt");
    addMethod<&Impl::createBinaryFile>("createBinaryFile");
    addMethod<&Impl::createPkcs10>("createPkcs10");
    addMethod<&Impl::createTsRequest>("createTsRequest");
    addMethod<&Impl::deleteBinaryFile>("deleteBinaryFile");
    addMethod<&Impl::deleteCertificate>("deleteCertificate");
    addMethod<&Impl::deleteKeyPair>("deleteKeyPair");
    addMethod<&Impl::derive>("derive");
    addMethod<&Impl::digest>("digest");
    addMethod<&Impl::enumerateBinaryFiles>("enumerateBinaryFiles");
    addMethod<&Impl::enumerateCertificates>("enumerateCertificates");
    addMethod<&Impl::enumerateStoreCertificates, true>("enumerateStoreCertificates");
    addMethod<&Impl::enumerateDevices, true>("enumerateDevices");
    addMethod<&Impl::enumerateKeys>("enumerateKeys");
    addMethod<&Impl::formatToken>("formatToken");
    addMethod<&Impl::generateKeyPair>("generateKeyPair");
    addMethod<&Impl::getCertificate>("getCertificate");
    addMethod<&Impl::getStoreCertificate, true>("getStoreCertificate");
    addMethod<&Impl::getCertificateInfo>("getCertificateInfo");
    addMethod<&Impl::getCertLabel>("getCertLabel");
    addMethod<&Impl::getDeviceInfo>("getDeviceInfo");
    addMethod<&Impl::getDeviceLabel>("getDeviceLabel");
    addMethod<&Impl::getDeviceModel>("getDeviceModel");
    addMethod<&Impl::getDeviceType>("getDeviceType");
    addMethod<&Impl::getJournal, true>("getJournal");
    addMethod<&Impl::getKeyByCertificate>("getKeyByCertificate");
    addMethod<&Impl::getKeyLabel>("getKeyLabel");
    addMethod<&Impl::getKeyInfo>("getKeyInfo");
    addMethod<&Impl::getPublicKeyValue, true>("getPublicKeyValue");
    addMethod<&Impl::getBinaryFileInfo>("getBinaryFileInfo");
    addMethod<&Impl::importCertificate>("importCertificate");
    addMethod<&Impl::login>("login");
    addMethod<&Impl::logout>("logout");
    addMethod<&Impl::parseCertificate>("parseCertificate");
    addMethod<&Impl::parseCertificateFromString>("parseCertificateFromString");
    addMethod<&Impl::rawSign>("rawSign");
    addMethod<&Impl::readBinaryFile>("readBinaryFile");
    addMethod<&Impl::removePin>("removePin");
    addMethod<&Impl::savePin>("savePin");
    addMethod<&Impl::setCertLabel>("setCertLabel");
    addMethod<&Impl::setKeyLabel>("setKeyLabel");
    addMethod<&Impl::sign>("sign");
    addMethod<&Impl::unblockUserPin>("unblockUserPin");
    addMethod<&Impl::verify>("verify");
    addMethod<&Impl::verifyTsResponse>("verifyTsResponse");
}

}  // namespace plugin1
