// plugin1::QuorvexImpl: the certificate-request and time-stamp members, which read the page's
// subject, extension objects and request options into the core's arguments.
#include "plugin1/QuorvexImpl.h"

#include "plugin1/FlagOptions.h"
#include "plugin1/ListOptions.h"

#include "CoreHelpers.h"
#include "Exception.h"
#include "Util.h"
#include "fb1/convert.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace plugin1 {

namespace {

// The subject-sign-tool text a request carries when the page asks for it with `true`.
const char kDefaultSignTool[] = "СКЗИ \"ТАВИНЕЛ ОНИКС\"";

// The page's extension objects {"oid", "value" (base64 DER), "criticality"}, in list order; the
// first of two with one "oid" is kept.
QuorvexCore::Extensions readExtensionObjects(const FB::variant& list) {
    // Each element must be an object with all three keys. The value text is base64-decoded into
    // bytes.
    QuorvexCore::Extensions out;
    for (const FB::variant& element : FB1::convert_cast<FB::VariantList>(list)) {
        const auto object = FB1::convert_cast<FB::VariantMap>(element);
        const FB::variant* oid = nullptr;
        const FB::variant* value = nullptr;
        const FB::variant* criticality = nullptr;
        // Only a missing key is caught here and turned into bad parameters. Conversion failures
        // further down leave as they are.
        try {
            oid = &object.at("oid");
            value = &object.at("value");
            criticality = &object.at("criticality");
        } catch (const std::out_of_range&) {
            BOOST_THROW_EXCEPTION(BadParamsException()
                                  << tag_comment("Bad custom extension arguments"));
        }
        const auto name = FB1::convert_cast<std::string>(*oid);
        auto bytes = Base64::decode<QuorvexCore::Bytes>(FB1::convert_cast<std::string>(*value));
        const bool critical = FB1::convert_cast<bool>(*criticality);
        // emplace does not replace an entry that already exists, which is why the first extension
        // with a given oid is kept.
        out.emplace(name, std::make_pair(critical, std::move(bytes)));
    }
    return out;
}

}  // namespace

std::string QuorvexImpl::createPkcs10(ulong deviceId, const std::string& keyId,
                                      const FB::VariantList& subject,
                                      const FB::VariantMap& extensions,
                                      const FB::variant& options) {
    // Only the three standard extensions are read. A missing or empty list is skipped, and each
    // one that is kept is marked non-critical (false).
    QuorvexCore::RequestExtensions standard;
    for (const char* name : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto entry = extensions.find(name);
        if (entry == extensions.end()) {
            continue;
        }
        TextList texts = readTextList(entry->second);
        if (!texts.empty()) {
            standard[name] = std::make_pair(false, std::move(texts));
        }
    }
    PrivateKeyBase::KeyUsagePeriod period;
    // The bounds of the usage period are read in the same way as generateKeyPair reads its own.
    const auto periodEntry = extensions.find("privateKeyUsagePeriod");
    if (periodEntry != extensions.end()) {
        const auto bounds = FB1::convert_cast<FB::VariantMap>(periodEntry->second);
        const auto notBefore = bounds.find("notBefore");
        if (notBefore != bounds.end()) {
            period.start = FB1::convert_cast<long long>(notBefore->second);
        }
        const auto notAfter = bounds.find("notAfter");
        if (notAfter != bounds.end()) {
            period.end = FB1::convert_cast<long long>(notAfter->second);
        }
    }

    boost::optional<std::pair<bool, std::string>> signTool;
    // This hash is used only when options is a boolean. An options object must name
    // "hashAlgorithm" or the call is refused.
    Pkcs11DeviceBase::HashAlgorithm hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
    QuorvexCore::Extensions custom;
    // options is either a boolean or an object. true asks for kDefaultSignTool, and false asks for
    // no sign tool.
    if (options.is_of_type<bool>()) {
        if (options.cast<bool>()) {
            signTool = std::make_pair(false, std::string(kDefaultSignTool));
        }
    } else {
        const auto map = FB1::convert_cast<FB::VariantMap>(options);
        const auto tool = map.find("subjectSignTool");
        if (tool != map.end()) {
            // A sign tool given by the page is likewise marked non-critical.
            signTool = std::make_pair(false, FB1::convert_cast<std::string>(tool->second));
        }
        const auto hashEntry = map.find("hashAlgorithm");
        if (hashEntry == map.end()) {
            BOOST_THROW_EXCEPTION(BadParamsException()
                                  << tag_comment("No hashAlgorithm in options"));
        }
        hash = hashTypeFromInt(FB1::convert_cast<int>(hashEntry->second));
        const auto customEntry = map.find("customExtensions");
        if (customEntry != map.end()) {
            custom = readExtensionObjects(customEntry->second);
        }
    }

    QuorvexCore::SubjectEntries entries;
    // Subject parts that lack "rdn" or "value" are dropped without an error, and the parts that
    // remain keep the page's order.
    for (const FB::variant& element : subject) {
        const auto part = FB1::convert_cast<FB::VariantMap>(element);
        const auto rdn = part.find("rdn");
        const auto value = part.find("value");
        if (rdn != part.end() && value != part.end()) {
            entries.push_back({{"rdn", FB1::convert_cast<std::string>(rdn->second)},
                               {"value", FB1::convert_cast<std::string>(value->second)}});
        }
    }
    // The request always goes out with an empty set of custom attributes.
    return core().createPkcs10(deviceId, keyId, entries, standard, signTool, hash, period, custom,
                               QuorvexCore::CustomAttributes());
}

std::string QuorvexImpl::createTsRequest(const std::string& data, ulong dataFormat, ulong hashType,
                                         const FB::VariantMap& options) {
    DataFormat format;
    // Only base64 data or a hash is accepted here. Any other format number is refused before the
    // options are read.
    if (dataFormat == DATA_FORMAT_BASE64) {
        format = DATA_FORMAT_BASE64;
    } else if (dataFormat == DATA_FORMAT_HASH) {
        format = DATA_FORMAT_HASH;
    } else {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    QuorvexCore::Options flags;
    copyFlag(options, "cert", flags);
    copyFlag(options, "nonce", flags);
    // The policy stays none unless the page gives it, and "extensions" reuses the custom-extension
    // reader.
    boost::optional<std::string> policy;
    const auto policyEntry = options.find("policy");
    if (policyEntry != options.end()) {
        policy = FB1::convert_cast<std::string>(policyEntry->second);
    }
    QuorvexCore::Extensions extensions;
    const auto extensionsEntry = options.find("extensions");
    if (extensionsEntry != options.end()) {
        extensions = readExtensionObjects(extensionsEntry->second);
    }
    return core().createTsRequest(data, format, hashType, policy, extensions, flags);
}

bool QuorvexImpl::verifyTsResponse(ulong deviceId, const std::string& response,
                                   const std::string& request, ulong dataFormat,
                                   const FB::VariantMap& options) {
    // Only base64 responses are accepted. The three certificate lists are read in the same way as
    // verify reads them.
    if (dataFormat != DATA_FORMAT_BASE64) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const auto [certificates, authorities, revocations] = parseCertificatesOption(options);
    return core().verifyTsResponse(deviceId, response, request, certificates, authorities,
                                   revocations);
}

}  // namespace plugin1
