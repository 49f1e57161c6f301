// plugin1: single values read from the page's options objects: flags copied into the core's flag
// map only when the page gave them, a value or its default, and a value converted only when
// present. QuorvexImpl's signing, digest, request and time-stamp members read their options so.
#pragma once

#include "QuorvexCore.h"
#include "fb1/convert.h"
#include "variant.h"

#include <boost/optional.hpp>

namespace plugin1 {

// The flag under `name` converted to a boolean and stored only when present, so that the core
// applies its own default to an absent one; FB::bad_variant_cast when it does not convert.
void copyFlag(const FB::VariantMap& options, const char* name, QuorvexCore::Options& flags);

// The option's value when present, else the fallback.
FB::variant getOptionOrDefault(const FB::VariantMap& options, const char* name,
                               const FB::variant& fallback);

// The option converted to T when present, none when absent; FB::bad_variant_cast when it does
// not convert.
template <typename T>
boost::optional<T> optionalOption(const FB::VariantMap& options, const char* name) {
    const auto entry = options.find(name);
    if (entry == options.end()) {
        return boost::none;
    }
    return FB1::convert_cast<T>(entry->second);
}

}  // namespace plugin1
