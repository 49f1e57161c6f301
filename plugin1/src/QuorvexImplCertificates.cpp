// plugin1::QuorvexImpl: the certificate and system-store members, and the page object of a
// parsed certificate.
#include "plugin1/QuorvexImpl.h"

#include "Exception.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace plugin1 {

namespace {

// getCertificateInfo's only kind (the page's CERT_INFO_SERIAL_NUMBER).
constexpr unsigned long kCertInfoSerialNumber = 0;

// The store methods always read the current user's "ROOT" store, whatever the page's options.
const std::map<std::string, int> kRootStore{{"storeType", 2}};

// Converts each name entry, a map of strings, into a page object and keeps the vector's order. An
// empty vector gives an empty list, but the callers skip that case.
FB::VariantList nameList(const std::vector<std::map<std::string, std::string>>& entries) {
    FB::VariantList out;
    for (const auto& entry : entries) {
        out.push_back(FB::VariantMap(entry.begin(), entry.end()));
    }
    return out;
}

}  // namespace

// Builds the page object from the parsed fields, adding a key only when its field is non-empty, so
// a page must test whether a key exists rather than compare it with an empty value. For example, a
// certificate with no text and no extensions gives an object without "text" and without
// "extensions".
FB::VariantMap QuorvexImpl::certFieldsToVariantMap(const CertFields& fields) {
    FB::VariantMap out;
    if (!fields.issuer.empty()) {
        out["issuer"] = nameList(fields.issuer);
    }
    if (!fields.subject.empty()) {
        out["subject"] = nameList(fields.subject);
    }
    // The pairs hold pointers into fields, so the loop can test and copy each text under its page
    // key without copying every string first.
    for (const auto& [name, text] : {std::make_pair("serialNumber", &fields.serialNumber),
                                     std::make_pair("validNotBefore", &fields.validNotBefore),
                                     std::make_pair("validNotAfter", &fields.validNotAfter),
                                     std::make_pair("text", &fields.text)}) {
        if (!text->empty()) {
            out[name] = *text;
        }
    }
    FB::VariantMap extensions;
    // Only these three extensions go out as lists. Any other key in fields.extensions, except
    // subjectSignTool below, never reaches the page.
    for (const char* name : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto entry = fields.extensions.find(name);
        if (entry != fields.extensions.end() && !entry->second.empty()) {
            extensions[name] = FB::StringList(entry->second);
        }
    }
    // subjectSignTool goes out as a single string, so only the first entry of its list is kept.
    // For example, {"a", "b"} becomes "a".
    const auto tool = fields.extensions.find("subjectSignTool");
    if (tool != fields.extensions.end() && !tool->second.empty()) {
        extensions["subjectSignTool"] = tool->second.front();
    }
    // The "extensions" key is present only when at least one of the four extensions was non-empty.
    if (!extensions.empty()) {
        out["extensions"] = extensions;
    }
    return out;
}

// These members hand their arguments to the core unchanged and return its result as it is.
FB::StringList QuorvexImpl::enumerateCertificates(ulong deviceId, ulong category) {
    return core().enumerateCertificates(deviceId, category);
}

std::string QuorvexImpl::getCertificate(ulong deviceId, const std::string& certHandle) {
    return core().getCertificate(deviceId, certHandle);
}

std::string QuorvexImpl::importCertificate(ulong deviceId, const std::string& certificate,
                                           ulong category) {
    return core().importCertificate(deviceId, certificate, category);
}

void QuorvexImpl::deleteCertificate(ulong deviceId, const std::string& certHandle) {
    core().deleteCertificate(deviceId, certHandle);
}

FB::variant QuorvexImpl::getCertificateInfo(ulong deviceId, const std::string& certHandle,
                                            ulong infoType) {
    // Only selector 0 is accepted. The check runs before the core is called, so a wrong selector
    // fails even for a handle that does not exist.
    if (infoType != kCertInfoSerialNumber) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong certificate information"));
    }
    // The template arguments choose the serial-number field and its string form.
    return core().getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(deviceId,
                                                                                  certHandle);
}

FB::VariantMap QuorvexImpl::parseCertificate(ulong deviceId, const std::string& certHandle) {
    // Both parse paths end in certFieldsToVariantMap, so a certificate on the device and one
    // passed as text give objects of the same shape.
    return certFieldsToVariantMap(core().parseCertificate(deviceId, certHandle));
}

FB::VariantMap QuorvexImpl::parseCertificateFromString(const std::string& certificate) {
    return certFieldsToVariantMap(core().parseCertificateFromString(certificate));
}

std::string QuorvexImpl::getCertLabel(ulong deviceId, const std::string& certHandle) {
    return core().getCertLabel(deviceId, certHandle);
}

void QuorvexImpl::setCertLabel(ulong deviceId, const std::string& certHandle,
                               const std::string& label) {
    core().setCertLabel(deviceId, certHandle, label);
}

// The page's options are ignored here, and kRootStore is passed in their place.
FB::StringList QuorvexImpl::enumerateStoreCertificates(const FB::VariantMap&) {
    return core().enumerateStoreCertificates(kRootStore);
}

std::string QuorvexImpl::getStoreCertificate(const std::string& certHandle, const FB::VariantMap&) {
    return core().getStoreCertificate(certHandle, kRootStore);
}

}  // namespace plugin1
