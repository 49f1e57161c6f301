/*
 * Reads single entries of the page's options map. A flag is copied into the core's options only
 * when its key is present, and a missing entry gives the caller's fallback.
 */
#include "plugin1/FlagOptions.h"

namespace plugin1 {

void copyFlag(const FB::VariantMap& options, const char* name, QuorvexCore::Options& flags) {
    const auto entry = options.find(name);
    if (entry != options.end()) {
        flags[name] = FB1::convert_cast<bool>(entry->second);
    }
}

FB::variant getOptionOrDefault(const FB::VariantMap& options, const char* name,
                               const FB::variant& fallback) {
    const auto entry = options.find(name);
    return entry == options.end() ? fallback : entry->second;
}

}  // namespace plugin1
