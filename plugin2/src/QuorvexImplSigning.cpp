// QuorvexImpl: the CMS signing and verification entries, and the reader of the certificate-list
// options that verification and time-stamp checks share. Options are read on the browser thread;
// the work function is made once the page arrays among them have been read.
#include "QuorvexImpl.h"

#include "CoreHelpers.h"
#include "Exception.h"
#include "StagedReaders.h"
#include "WorkFunction.h"
#include "convert.h"

QuorvexImpl::Work<std::string> QuorvexImpl::sign(ulong deviceId, const std::string& certHandle,
                                                 const std::string& data, ulong dataFormat,
                                                 const FB::VariantMap& options) {
    QuorvexCore::Options flags;
    // Conversion errors from dataFormatFromNumber are thrown at this call, before any promise is
    // made.
    const DataFormat format = dataFormatFromNumber(dataFormat);
    // Seven flags, each copied only when present.
    for (const char* name : {"detached", "addUserCertificate", "addSignTime", "useHardwareHash",
                             "addSystemInfo", "addSecurityProductsInfo", "addEssCert"}) {
        work::copyFlagWhenPresent(options, name, flags);
    }
    // An absent "CMS" becomes empty text.
    const std::string cms = work::textOption(options, "CMS").value_or(std::string());
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
    // Only "rsaHashAlgorithm" is read; when it is absent the hash stays empty for the core to
    // choose.
    const auto rsaHash = options.find("rsaHashAlgorithm");
    if (rsaHash != options.end()) {
        hash = hashTypeFromInt(rsaHash->second.convert_cast<int>());
    }
    const OptString eContentType = work::textOption(options, "eContentType");
    // Starts the tspOptions conversion now; its continuations fill tspOptions after this function
    // returns.
    const work::TspReading tsp = work::parseTspOptions(options);
    const std::shared_ptr<boost::optional<TspOptions>> tspOptions = tsp.options;

    FB::Deferred<std::function<std::string()>> deferred;
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // Two levels: the tspOptions object itself, then the certificate and CRL arrays inside it.
    work::whenAllLevels(tsp.first, {tsp.second}).then([=]() {
        deferred.resolve(std::function<std::string()>([=]() {
            // An empty vector is always passed in the third argument.
            return self->core().sign(deviceId, certHandle, std::vector<std::string>(), data, cms,
                                     hash, format, eContentType, flags, *tspOptions);
        }));
    });
    return deferred.promise();
}

QuorvexImpl::Work<bool> QuorvexImpl::verify(ulong deviceId, const std::string& cms,
                                            const FB::VariantMap& options) {
    QuorvexCore::Options flags;
    // An absent "data" becomes empty text.
    const std::string data = work::textOption(options, "data").value_or(std::string());
    for (const char* name : {"base64", "useHardwareHash", "verifyCertificate"}) {
        work::copyFlagWhenPresent(options, name, flags);
    }
    const auto certificates = std::make_shared<work::TextList>();
    const auto authorities = std::make_shared<work::TextList>();
    const auto crls = std::make_shared<work::TextList>();
    const work::Pending pending =
        work::parseCertificateListOptions(options, certificates, authorities, crls);

    FB::Deferred<std::function<bool()>> deferred;
    const std::shared_ptr<QuorvexImpl> self = shared_from_this();
    // The certificate lists are flat arrays, so no later levels are waited on.
    work::whenAllLevels(pending, {}).then([=]() {
        deferred.resolve(std::function<bool()>([=]() {
            return self->core().verify(deviceId, cms, data, *certificates, *authorities, *crls,
                                       flags);
        }));
    });
    return deferred.promise();
}

namespace work {

// verify and verifyTsResponse share this reader.
Pending parseCertificateListOptions(const FB::VariantMap& options, const SharedTexts& certificates,
                                    const SharedTexts& authorities, const SharedTexts& crls) {
    Pending pending;
    // Pairs each option name with the list it fills, in the order the conversions are returned.
    const std::pair<const char*, SharedTexts> lists[] = {
        {"certificates", certificates},
        {"CA", authorities},
        {"CRL", crls},
    };
    for (const auto& [name, texts] : lists) {
        const auto found = options.find(name);
        if (found == options.end()) {
            continue;
        }
        // Captures its own copy of the shared pointer, so the list outlives this function.
        pending.push_back(
            FB::convertToList(found->second).then([texts = texts](const FB::VariantList& values) {
                *texts = toStringList(values);
            }));
    }
    return pending;
}

}  // namespace work
