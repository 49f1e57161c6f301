// Readers of the page's options and nested objects that QuorvexImpl's entries share: flags the
// page gave, lists of texts, usage periods and extension objects, the certificate-list and
// time-stamp options, and the waits for conversions that start further conversions.
// Private to plugin2's sources; they run on the browser thread.
#pragma once

#include "Deferred.h"
#include "PrivateKeyBase.h"
#include "QuorvexCore.h"
#include "TspOptions.h"
#include "variant.h"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <vector>

namespace work {

using TextList = std::vector<std::string>;
using SharedTexts = std::shared_ptr<TextList>;
// Conversions started by a stage; each promise settles when its continuation has run.
using Pending = std::vector<FB::Promise<void>>;
using SharedPending = std::shared_ptr<Pending>;

// The option converted to boolean under its own name, only when the page gave it; the core
// applies its own default otherwise.
void copyFlagWhenPresent(const FB::VariantMap& options, const std::string& name,
                         QuorvexCore::Options& flags);

// Every element converted to text, in order; one that cannot be converted fails the list.
TextList toStringList(const FB::VariantList& values);

// "notBefore" and "notAfter" of a converted period object, each when present.
void readKeyUsagePeriod(const FB::VariantMap& period, PrivateKeyBase::KeyUsagePeriod& out);

// One converted extension object {"oid", "value" (Base64 DER), "criticality"} into the map; the
// first entry of an identifier is kept. A missing name raises BadParamsException with comment.
void readExtensionEntry(const FB::VariantMap& entry, QuorvexCore::Extensions& extensions,
                        const char* comment);

// Starts the conversion of every extension object of a converted array; each conversion's
// promise goes to `later`.
void readExtensionEntries(const FB::VariantList& entries,
                          const std::shared_ptr<QuorvexCore::Extensions>& extensions,
                          const char* comment, Pending& later);

// Settles once `first` has settled and then every later level, each waited for as it stands
// when the level before it is done (continuations add to the later levels).
FB::Promise<void> whenAllLevels(const Pending& first, const std::vector<SharedPending>& later);

// "certificates", "CA" and "CRL": each present one is converted to a list (a page array, or an
// already converted list) whose texts then replace the content of its shared list. Returns the
// conversions started, in that order; a value that is no list fails at once (bad_variant_cast).
Pending parseCertificateListOptions(const FB::VariantMap& options, const SharedTexts& certificates,
                                    const SharedTexts& authorities, const SharedTexts& crls);

// What the "tspOptions" object of a signing request yields: the conversion of the object itself,
// the conversions its continuation starts for the arrays inside, and the options once read
// (empty when the page gave none).
struct TspReading {
    Pending first;
    SharedPending second = std::make_shared<Pending>();
    std::shared_ptr<boost::optional<TspOptions>> options =
        std::make_shared<boost::optional<TspOptions>>();
};

// Starts the reading of "tspOptions"; a value that is no page object fails at once.
TspReading parseTspOptions(const FB::VariantMap& options);

}  // namespace work
