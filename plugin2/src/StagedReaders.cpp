/*
 * Reads page option maps and nested page objects into the core's argument types, and chains the
 * promises of conversions whose continuations start further conversions. Flags and key usage
 * periods are copied only for the names present. Extension objects are looked up field by field
 * and their values decoded from Base64. whenAllLevels waits on each later level only after the
 * level before it has settled, so entries pushed by earlier continuations are counted.
 */
#include "StagedReaders.h"

#include "Exception.h"
#include "Util.h"
#include "convert.h"
#include "whenAll.h"

#include <boost/throw_exception.hpp>

#include <utility>

namespace work {

void copyFlagWhenPresent(const FB::VariantMap& options, const std::string& name,
                         QuorvexCore::Options& flags) {
    const auto found = options.find(name);
    if (found != options.end()) {
        // Stored under the same name the page used.
        flags[name] = found->second.convert_cast<bool>();
    }
}

TextList toStringList(const FB::VariantList& values) {
    TextList texts;
    texts.reserve(values.size());
    for (const FB::variant& value : values) {
        texts.push_back(value.convert_cast<std::string>());
    }
    return texts;
}

void readKeyUsagePeriod(const FB::VariantMap& period, PrivateKeyBase::KeyUsagePeriod& out) {
    const auto notBefore = period.find("notBefore");
    if (notBefore != period.end()) {
        // An absent name leaves the existing value in out untouched.
        out.start = notBefore->second.convert_cast<long long>();
    }
    const auto notAfter = period.find("notAfter");
    if (notAfter != period.end()) {
        out.end = notAfter->second.convert_cast<long long>();
    }
}

void readExtensionEntry(const FB::VariantMap& entry, QuorvexCore::Extensions& extensions,
                        const char* comment) {
    // Throws BadParamsException tagged with the caller's comment when a name is missing.
    const auto field = [&](const char* name) -> const FB::variant& {
        const auto found = entry.find(name);
        if (found == entry.end()) {
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(comment));
        }
        return found->second;
    };
    // Each name is looked up and converted in turn, so a missing one is reported before the
    // value is decoded.
    const std::string oid = field("oid").convert_cast<std::string>();
    const std::string value = field("value").convert_cast<std::string>();
    const bool critical = field("criticality").convert_cast<bool>();
    // Decoded only after all three names were found and converted.
    QuorvexCore::Bytes der = Base64::decode<QuorvexCore::Bytes>(value);
    // emplace keeps the first entry for a repeated oid; later ones are dropped.
    extensions.emplace(oid, std::make_pair(critical, std::move(der)));
}

void readExtensionEntries(const FB::VariantList& entries,
                          const std::shared_ptr<QuorvexCore::Extensions>& extensions,
                          const char* comment, Pending& later) {
    for (const FB::variant& entry : entries) {
        later.push_back(
            FB::convertToMap(entry).then([extensions, comment](const FB::VariantMap& map) {
                readExtensionEntry(map, *extensions, comment);
            }));
    }
}

FB::Promise<void> whenAllLevels(const Pending& first, const std::vector<SharedPending>& later) {
    FB::Promise<void> done = FB::whenAllPromises(first);
    for (const SharedPending& level : later) {
        // The level is dereferenced when the continuation runs, not now. A second level that is
        // empty here but filled by first-level continuations is therefore waited on in full.
        done = done.then([level]() { return FB::whenAllPromises(*level); });
    }
    return done;
}

}  // namespace work
