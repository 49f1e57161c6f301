// Helpers of QuorvexImpl's entries: the already resolved promise of a simple member's work
// function, the option readers its work functions share, and PINs handed to the core as texts
// that are wiped afterwards. Private to plugin2's sources.
#pragma once

#include "Deferred.h"
#include "tv/secure_bytes.h"
#include "variant.h"

#include <openssl/crypto.h>

#include <boost/optional.hpp>

#include <functional>
#include <string>
#include <utility>

namespace work {

template <typename R>
FB::Promise<std::function<R()>> resolved(std::function<R()> function) {
    FB::Deferred<std::function<R()>> deferred;
    deferred.resolve(std::move(function));
    return deferred.promise();
}

// The option's value, or the fallback when the map has no such name.
inline FB::variant optionOrDefault(const FB::VariantMap& options, const std::string& name,
                                   const FB::variant& fallback) {
    const auto found = options.find(name);
    return found != options.end() ? found->second : fallback;
}

// The option converted to text when present (framework conversion, bad_variant_cast otherwise).
inline boost::optional<std::string> textOption(const FB::VariantMap& options,
                                               const std::string& name) {
    const auto found = options.find(name);
    if (found == options.end()) {
        return boost::none;
    }
    return found->second.convert_cast<std::string>();
}

// Calls the function with the secret as a plain text (what the core's interface takes) and wipes
// that text afterwards, however the call ends.
template <typename F>
auto withPlainText(const tv::SecureString& secret, F&& function) {
    struct Wiped {
        std::string text;
        ~Wiped() { OPENSSL_cleanse(&text[0], text.size()); }
    } plain{std::string(secret.data(), secret.size())};
    return function(static_cast<const std::string&>(plain.text));
}

}  // namespace work
