// plugin1::QuorvexImpl: the CMS members (sign, verify, cmsEncrypt, cmsDecrypt), which read the
// page's options, time-stamp options and certificate lists into the core's arguments.
#include "plugin1/QuorvexImpl.h"

#include "plugin1/FlagOptions.h"
#include "plugin1/ListOptions.h"

#include "CoreHelpers.h"
#include "DecryptedText.h"
#include "Exception.h"
#include "fb1/convert.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace plugin1 {

namespace {

// The page's "tspOptions" object; none when the page asks for no time-stamp. The request's
// extensions cannot be set from the page.
boost::optional<TspOptions> parseTspOptions(const FB::VariantMap& options) {
    // A missing "tspOptions" key means no time-stamp. A present key must convert to an object.
    const auto entry = options.find("tspOptions");
    if (entry == options.end()) {
        return boost::none;
    }
    const auto object = FB1::convert_cast<FB::VariantMap>(entry->second);
    TspOptions tsp;
    // When url or digestAlg is absent, the TspOptions defaults stay in place. policy stays
    // optional, so its absence reaches the core as none.
    if (auto url = optionalOption<std::string>(object, "url")) {
        tsp.url = std::move(*url);
    }
    if (const auto digest = optionalOption<int>(object, "digestAlg")) {
        tsp.digestAlg = *digest;
    }
    tsp.policy = optionalOption<std::string>(object, "policy");
    // "cert" and "nonce" go into tsp.switches through copyFlag, the same helper the members use
    // for their own flags.
    copyFlag(object, "cert", tsp.switches);
    copyFlag(object, "nonce", tsp.switches);
    if (const auto verify = optionalOption<bool>(object, "verifyTsToken")) {
        tsp.verifyTsToken = *verify;
    }
    // A missing list becomes an empty TextList, not an error. A list that is present goes through
    // readTextList.
    const auto list = [&object](const char* name) {
        const auto found = object.find(name);
        return found == object.end() ? TextList() : readTextList(found->second);
    };
    tsp.certificates = list("certificates");
    // The page keys "CA" and "CRL" fill caCertificates and crls.
    tsp.caCertificates = list("CA");
    tsp.crls = list("CRL");
    return tsp;
}

}  // namespace

std::string QuorvexImpl::sign(ulong deviceId, const std::string& certHandle,
                              const std::string& data, ulong dataFormat,
                              const FB::VariantMap& options) {
    // The format number is converted before any option is read.
    const DataFormat format = dataFormatFromNumber(dataFormat);
    QuorvexCore::Options flags;
    // Only these seven names are copied into flags. Other keys in options are not read by this
    // loop.
    for (const char* name : {"detached", "addUserCertificate", "addSignTime", "useHardwareHash",
                             "addSystemInfo", "addSecurityProductsInfo", "addEssCert"}) {
        copyFlag(options, name, flags);
    }
    // A missing "CMS" reaches the core as an empty string.
    const std::string cms = optionalOption<std::string>(options, "CMS").value_or(std::string());
    boost::optional<Pkcs11DeviceBase::HashAlgorithm> hash;
    // hash stays none unless the page gives "rsaHashAlgorithm". hashTypeFromInt maps the number to
    // the device's hash type.
    if (const auto number = optionalOption<int>(options, "rsaHashAlgorithm")) {
        hash = hashTypeFromInt(*number);
    }
    const auto contentType = optionalOption<std::string>(options, "eContentType");
    // The time-stamp options are read from the same options object as the signing flags.
    const auto tsp = parseTspOptions(options);
    return core().sign(deviceId, certHandle, {}, data, cms, hash, format, contentType, flags, tsp);
}

bool QuorvexImpl::verify(ulong deviceId, const std::string& cms, const FB::VariantMap& options) {
    // A missing "data" reaches the core as an empty string.
    const std::string data = optionalOption<std::string>(options, "data").value_or(std::string());
    QuorvexCore::Options flags;
    // Only these three flags are copied, through copyFlag.
    for (const char* name : {"base64", "useHardwareHash", "verifyCertificate"}) {
        copyFlag(options, name, flags);
    }
    // parseCertificatesOption returns three lists. They are bound in order as certificates,
    // authorities and revocations, and that order must match the core's parameters.
    const auto [certificates, authorities, revocations] = parseCertificatesOption(options);
    return core().verify(deviceId, cms, data, certificates, authorities, revocations, flags);
}

std::string QuorvexImpl::cmsEncrypt(ulong deviceId, const std::string& reserved,
                                    const FB::variant& recipients, const std::string& data,
                                    const FB::VariantMap& options) {
    QuorvexCore::Options flags;
    copyFlag(options, "base64", flags);
    boost::optional<Pkcs11DeviceBase::CipherAlgorithm> cipher;
    if (const auto number = optionalOption<int>(options, "cipherAlgorithm")) {
        cipher = cipherAlgFromInt(*number);
    }
    // recipients may be a single string or a list. A single string is wrapped in a one-element
    // list, so "X" becomes {"X"}, and anything else goes through readTextList.
    const TextList certificates = recipients.is_of_type<std::string>()
                                      ? TextList{recipients.cast<std::string>()}
                                      : readTextList(recipients);
    return core().cmsEncrypt(deviceId, reserved, certificates, data, cipher, flags);
}

std::string QuorvexImpl::cmsDecrypt(ulong deviceId, const std::string& keyId,
                                    const std::string& cms, const FB::VariantMap& options) {
    // base64 defaults to false. decryptedText uses it to choose the form of the returned text.
    const bool base64 = optionalOption<bool>(options, "base64").value_or(false);
    return decryptedText(core().cmsDecrypt(deviceId, keyId, cms), base64);
}

}  // namespace plugin1
