// QuorvexImpl: the certificate entries (token certificates, certificate texts, the user's ROOT
// store) and the certificate fields object of the parsing entries.
#include "QuorvexImpl.h"

#include "Exception.h"
#include "WorkFunction.h"

#include <boost/throw_exception.hpp>

namespace {

// The store the system-store entries read, whatever the page asks for: the user's "ROOT".
const std::map<std::string, int> kRootStore = {{"storeType", 2}};

// Each name component is a map from attribute to text, and it becomes one page object with those
// attributes as its properties. The components keep their order. An empty name gives an empty
// list, but the caller never passes one.
FB::VariantList nameList(const std::vector<std::map<std::string, std::string>>& name) {
    FB::VariantList out;
    for (const auto& component : name) {
        FB::VariantMap texts;
        for (const auto& entry : component) {
            texts[entry.first] = entry.second;
        }
        out.emplace_back(texts);
    }
    return out;
}

}  // namespace

// Builds the page object field by field and leaves out each empty field, so the page sees a
// missing property rather than an empty text or list. The "extensions" object is added only if at
// least one of the four known extensions was found.
FB::VariantMap QuorvexImpl::certFieldsToVariantMap(const CertFields& fields) {
    FB::VariantMap out;
    if (!fields.issuer.empty()) {
        out["issuer"] = nameList(fields.issuer);
    }
    if (!fields.subject.empty()) {
        out["subject"] = nameList(fields.subject);
    }
    // Pointers into fields avoid copying the three texts just to test them for emptiness.
    const std::pair<const char*, const std::string*> texts[] = {
        {"serialNumber", &fields.serialNumber},
        {"validNotBefore", &fields.validNotBefore},
        {"validNotAfter", &fields.validNotAfter},
    };
    for (const auto& text : texts) {
        if (!text.second->empty()) {
            out[text.first] = *text.second;
        }
    }
    FB::VariantMap extensions;
    // Only these three list-valued extensions reach the page, each with its full list. Any other
    // name in fields.extensions is dropped, except subjectSignTool below.
    for (const char* name : {"keyUsage", "extKeyUsage", "certificatePolicies"}) {
        const auto found = fields.extensions.find(name);
        if (found != fields.extensions.end()) {
            extensions[name] = FB::StringList(found->second);
        }
    }
    // subjectSignTool goes out as a single text: the first entry of its list. For example, {"X",
    // "Y"} gives "X". An empty list is skipped rather than read past its end.
    const auto signTool = fields.extensions.find("subjectSignTool");
    if (signTool != fields.extensions.end() && !signTool->second.empty()) {
        extensions["subjectSignTool"] = signTool->second.front();
    }
    if (!extensions.empty()) {
        out["extensions"] = extensions;
    }
    // The text form is added only when the core filled it in.
    if (!fields.text.empty()) {
        out["text"] = fields.text;
    }
    return out;
}

// The arguments are copied into the work function, and core() is called inside it. So a failed
// module load shows up as the work's error, not as an error from this call.
QuorvexImpl::Work<std::string> QuorvexImpl::importCertificateAsync(ulong deviceId,
                                                                   const std::string& certificate,
                                                                   ulong category) {
    return work::resolved<std::string>([this, deviceId, certificate, category]() {
        return core().importCertificate(deviceId, certificate, category);
    });
}

QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateCertificatesAsync(ulong deviceId,
                                                                          ulong category) {
    return work::resolved<FB::StringList>(
        [this, deviceId, category]() { return core().enumerateCertificates(deviceId, category); });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getCertificateAsync(ulong deviceId,
                                                                const std::string& certHandle) {
    return work::resolved<std::string>(
        [this, deviceId, certHandle]() { return core().getCertificate(deviceId, certHandle); });
}

// Kind 0, the serial number, is the only kind accepted. Any other value throws BadParamsException
// before the token is read.
FB::variant QuorvexImpl::getCertificateInfo(ulong deviceId, const std::string& certHandle,
                                            ulong info) {
    if (info != 0) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return core().getCertificateInfo<CertificateBase::SERIAL_NUMBER, std::string>(deviceId,
                                                                                  certHandle);
}

// Goes through getCertificateInfo, so the async entry applies the same kind check when the work
// runs.
QuorvexImpl::Work<FB::variant> QuorvexImpl::getCertificateInfoAsync(ulong deviceId,
                                                                    const std::string& certHandle,
                                                                    ulong info) {
    return work::resolved<FB::variant>([this, deviceId, certHandle, info]() {
        return getCertificateInfo(deviceId, certHandle, info);
    });
}

QuorvexImpl::Work<std::string> QuorvexImpl::getCertLabelAsync(ulong deviceId,
                                                              const std::string& certHandle) {
    return work::resolved<std::string>(
        [this, deviceId, certHandle]() { return core().getCertLabel(deviceId, certHandle); });
}

QuorvexImpl::Work<void> QuorvexImpl::setCertLabelAsync(ulong deviceId,
                                                       const std::string& certHandle,
                                                       const std::string& label) {
    return work::resolved<void>([this, deviceId, certHandle, label]() {
        core().setCertLabel(deviceId, certHandle, label);
    });
}

QuorvexImpl::Work<void> QuorvexImpl::deleteCertificateAsync(ulong deviceId,
                                                            const std::string& certHandle) {
    return work::resolved<void>(
        [this, deviceId, certHandle]() { core().deleteCertificate(deviceId, certHandle); });
}

QuorvexImpl::Work<FB::VariantMap> QuorvexImpl::parseCertificateAsync(
    ulong deviceId, const std::string& certHandle) {
    return work::resolved<FB::VariantMap>([this, deviceId, certHandle]() {
        // Both parse entries use the same conversion. A certificate on the token and one given as
        // text come out in the same shape.
        return certFieldsToVariantMap(core().parseCertificate(deviceId, certHandle));
    });
}

QuorvexImpl::Work<FB::VariantMap> QuorvexImpl::parseCertificateFromStringAsync(
    const std::string& certificate) {
    return work::resolved<FB::VariantMap>([this, certificate]() {
        return certFieldsToVariantMap(core().parseCertificateFromString(certificate));
    });
}

// The page's store options are ignored. The list always comes from kRootStore.
QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateStoreCertificatesAsync(
    const FB::VariantMap&) {
    return work::resolved<FB::StringList>(
        [this]() { return core().enumerateStoreCertificates(kRootStore); });
}

// As in enumerateStoreCertificatesAsync, the page's options are ignored and kRootStore is used.
QuorvexImpl::Work<std::string> QuorvexImpl::getStoreCertificateAsync(const std::string& certHandle,
                                                                     const FB::VariantMap&) {
    return work::resolved<std::string>(
        [this, certHandle]() { return core().getStoreCertificate(certHandle, kRootStore); });
}
