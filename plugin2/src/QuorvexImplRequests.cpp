// QuorvexImpl: the certificate-request and time-stamp entries, and the reader of a signing
// request's "tspOptions". Each reads its page objects on the browser thread, level by level, and
// only then hands out the work function that makes the one core call.
#include "QuorvexImpl.h"

#include "CoreHelpers.h"
#include "Exception.h"
#include "StagedReaders.h"
#include "WorkFunction.h"
#include "convert.h"

#include <boost/throw_exception.hpp>

#include <utility>

namespace {

// The subject-sign-tool text a request carries when the page passes `true` for its options.
const char kDefaultSignTool[] = "СКЗИ \"ТАВИНЕЛ ОНИКС\"";

// What createPkcs10's continuations fill and its work function reads.
struct RequestHolders {
    QuorvexCore::SubjectEntries subject;
    QuorvexCore::RequestExtensions extensions;
    // The flag is set to false wherever this file fills it; the text is the sign tool's name, and
    // an empty optional passes no tool to the core.
    boost::optional<std::pair<bool, std::string>> signTool;
    // This default survives only when the page passed a boolean for options; an options object
    // without "hashAlgorithm" throws instead.
    Pkcs11DeviceBase::HashAlgorithm hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
    PrivateKeyBase::KeyUsagePeriod period;
    // Held through its own shared pointer, so the third-level continuations that fill it need not
    // keep the whole request alive.
    std::shared_ptr<QuorvexCore::Extensions> custom = std::make_shared<QuorvexCore::Extensions>();
};

// A subject element with both "rdn" and "value" becomes an entry; one without either is left out.
void readSubjectEntry(const FB::VariantMap& element, QuorvexCore::SubjectEntries& subject) {
    const auto rdn = element.find("rdn");
    const auto value = element.find("value");
    // An element missing either key is dropped without error, so the subject may end up with fewer
    // entries than the page array.
    if (rdn == element.end() || value == element.end()) {
        return;
    }
    subject.push_back({{"rdn", rdn->second.convert_cast<std::string>()},
                       {"value", value->second.convert_cast<std::string>()}});
}

// The options object of createPkcs10; its custom extensions are read two levels further down.
void readRequestOptions(const FB::VariantMap& options,
                        const std::shared_ptr<RequestHolders>& request,
                        const work::SharedPending& second, const work::SharedPending& third) {
    // A present text overrides the default tool; when "subjectSignTool" is absent, signTool stays
    // empty even though an options object was given.
    if (const boost::optional<std::string> tool = work::textOption(options, "subjectSignTool")) {
        request->signTool = std::make_pair(false, *tool);
    }
    const auto hash = options.find("hashAlgorithm");
    if (hash == options.end()) {
        // The throw happens inside a first-level continuation, so it ends that conversion's
        // promise rather than the createPkcs10 call itself.
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("No hashAlgorithm in options"));
    }
    request->hash = hashTypeFromInt(hash->second.convert_cast<int>());
    const auto custom = options.find("customExtensions");
    if (custom != options.end()) {
        const std::shared_ptr<QuorvexCore::Extensions> extensions = request->custom;
        // This runs while the first level is still being waited on; whenAllLevels looks into
        // second only after the first level settles, so this push is seen. Each extension object
        // found later goes to third.
        second->push_back(FB::convertToList(custom->second)
                              .then([extensions, third](const FB::VariantList& entries) {
                                  work::readExtensionEntries(entries, extensions,
                                                             "Bad custom extension arguments",
                                                             *third);
                              }));
    }
}

}  // namespace

QuorvexImpl::Work<std::string> QuorvexImpl::createPkcs10(ulong deviceId, const std::string& keyId,
                                                         const FB::VariantList& subject,
                                                         const FB::VariantMap& extensions,
                                                         const FB::variant& options) {
    // Resolved only after every level has settled, with a function that makes the single core
    // call.
    FB::Deferred<std::function<std::string()>> deferred;
    const auto request = std::make_shared<RequestHolders>();
    // second and third are shared because continuations push onto them after this function has
    // returned.
    const auto second = std::make_shared<work::Pending>();
    const auto third = std::make_shared<work::Pending>();
    // first is complete before whenAllLevels reads it below, so it can stay local.
    work::Pending first;

    // Each present array becomes a non-critical extension of texts; an empty array adds nothing.
    for (const char* name : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto found = extensions.find(name);
        if (found == extensions.end()) {
            continue;
        }
        // Copied into a std::string so the continuation owns the key after the loop moves on.
        const std::string key = name;
        first.push_back(
            FB::convertToList(found->second).then([request, key](const FB::VariantList& list) {
                work::TextList texts = work::toStringList(list);
                if (!texts.empty()) {
                    // The three keys differ, so emplace never meets an existing entry here.
                    request->extensions.emplace(key, std::make_pair(false, std::move(texts)));
                }
            }));
    }
    const auto period = extensions.find("privateKeyUsagePeriod");
    if (period != extensions.end()) {
        first.push_back(FB::convertToMap(period->second).then([request](const FB::VariantMap& map) {
            work::readKeyUsagePeriod(map, request->period);
        }));
    }
    // Each subject element is converted on its own; elements lacking "rdn" or "value" are skipped
    // by readSubjectEntry.
    for (const FB::variant& element : subject) {
        first.push_back(FB::convertToMap(element).then(
            [request](const FB::VariantMap& map) { readSubjectEntry(map, request->subject); }));
    }
    // true selects the default tool and false selects no tool. In both cases the hash keeps its
    // default. Any other value must convert to an object.
    if (options.is_of_type<bool>()) {
        if (options.cast<bool>()) {
            request->signTool = std::make_pair(false, std::string(kDefaultSignTool));
        }
    } else {
        first.push_back(
            FB::convertToMap(options).then([request, second, third](const FB::VariantMap& map) {
                readRequestOptions(map, request, second, third);
            }));
    }

    // shared_from_this keeps the object alive until the work function has run, which requires this
    // object to be owned by a shared_ptr.
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // Example: options {customExtensions:[a,b]} puts the options conversion in first. Its
    // continuation adds one list conversion to second, and that one adds two object conversions to
    // third.
    work::whenAllLevels(first, {second, third}).then([self, deferred, request, deviceId, keyId]() {
        deferred.resolve(std::function<std::string()>([self, request, deviceId, keyId]() {
            // The custom attributes passed to the core are always empty.
            return self->core().createPkcs10(deviceId, keyId, request->subject, request->extensions,
                                             request->signTool, request->hash, request->period,
                                             *request->custom, QuorvexCore::CustomAttributes());
        }));
    });
    return deferred.promise();
}

QuorvexImpl::Work<std::string> QuorvexImpl::createTsRequest(const std::string& data,
                                                            ulong dataFormat, ulong hashType,
                                                            const FB::VariantMap& options) {
    // Only Base64 and hash input are accepted; any other number throws before any conversion
    // starts.
    DataFormat format = DATA_FORMAT_BASE64;
    if (dataFormat == DATA_FORMAT_HASH) {
        format = DATA_FORMAT_HASH;
    } else if (dataFormat != DATA_FORMAT_BASE64) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    QuorvexCore::Options flags;
    // Each flag is copied only when the page gave it, so the core's defaults apply otherwise.
    work::copyFlagWhenPresent(options, "cert", flags);
    work::copyFlagWhenPresent(options, "nonce", flags);
    const OptString policy = work::textOption(options, "policy");

    const auto extensions = std::make_shared<QuorvexCore::Extensions>();
    const auto second = std::make_shared<work::Pending>();
    work::Pending first;
    const auto found = options.find("extensions");
    if (found != options.end()) {
        // The array is converted at the first level, and each extension object inside it is
        // converted at the second level.
        first.push_back(FB::convertToList(found->second)
                            .then([extensions, second](const FB::VariantList& list) {
                                work::readExtensionEntries(list, extensions,
                                                           "Bad extension arguments", *second);
                            }));
    }

    FB::Deferred<std::function<std::string()>> deferred;
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // [=] copies format, flags, policy and the shared extensions pointer into the work function.
    work::whenAllLevels(first, {second}).then([=]() {
        deferred.resolve(std::function<std::string()>([=]() {
            return self->core().createTsRequest(data, format, hashType, policy, *extensions, flags);
        }));
    });
    return deferred.promise();
}

QuorvexImpl::Work<bool> QuorvexImpl::verifyTsResponse(ulong deviceId, const std::string& response,
                                                      const std::string& request, ulong dataFormat,
                                                      const FB::VariantMap& options) {
    // Both texts are Base64; no other form is taken.
    if (dataFormat != DATA_FORMAT_BASE64) {
        // Thrown before any certificate list conversion starts.
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const auto certificates = std::make_shared<work::TextList>();
    const auto authorities = std::make_shared<work::TextList>();
    const auto crls = std::make_shared<work::TextList>();
    // Every list is one level deep, so no later levels are needed below.
    const work::Pending pending =
        work::parseCertificateListOptions(options, certificates, authorities, crls);

    FB::Deferred<std::function<bool()>> deferred;
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    work::whenAllLevels(pending, {}).then([=]() {
        deferred.resolve(std::function<bool()>([=]() {
            return self->core().verifyTsResponse(deviceId, response, request, *certificates,
                                                 *authorities, *crls);
        }));
    });
    return deferred.promise();
}

namespace work {

TspReading parseTspOptions(const FB::VariantMap& options) {
    TspReading reading;
    const auto found = options.find("tspOptions");
    if (found == options.end()) {
        return reading;
    }
    // Shared so the continuation can fill the options after this function returns.
    const auto tsp = reading.options;
    const SharedPending second = reading.second;
    reading.first.push_back(
        FB::convertToMap(found->second).then([tsp, second](const FB::VariantMap& map) {
            // The optional becomes non-empty only once the object has converted, so a request
            // without "tspOptions" gives the core an empty optional.
            tsp->emplace();
            TspOptions& read = **tsp;
            if (const boost::optional<std::string> url = textOption(map, "url")) {
                // An absent url keeps the default from TspOptions, whereas an absent policy resets
                // it to none.
                read.url = *url;
            }
            const auto digest = map.find("digestAlg");
            if (digest != map.end()) {
                read.digestAlg = digest->second.convert_cast<int>();
            }
            read.policy = textOption(map, "policy");
            copyFlagWhenPresent(map, "cert", read.switches);
            copyFlagWhenPresent(map, "nonce", read.switches);
            const auto verify = map.find("verifyTsToken");
            if (verify != map.end()) {
                read.verifyTsToken = verify->second.convert_cast<bool>();
            }
            // Pointers to members let one loop fill three different lists of the same object.
            const std::pair<const char*, TextList TspOptions::*> lists[] = {
                {"certificates", &TspOptions::certificates},
                {"CA", &TspOptions::caCertificates},
                {"CRL", &TspOptions::crls},
            };
            for (const auto& [name, field] : lists) {
                const auto list = map.find(name);
                if (list == map.end()) {
                    continue;
                }
                // Each array goes to the second level and replaces the member when it has
                // converted; the lambda keeps tsp alive until then.
                second->push_back(FB::convertToList(list->second)
                                      .then([tsp, field = field](const FB::VariantList& values) {
                                          (**tsp).*field = toStringList(values);
                                      }));
            }
        }));
    return reading;
}

}  // namespace work
