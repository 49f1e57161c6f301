// Fuzzes the certificate texts and PKCS#10 values a page hands the core: certificates read for
// their fields (parseCertificateFromString) and imported onto a stand-in device
// (importCertificate), and a certificate request built from the page's subject, extensions,
// custom extensions and attributes and signed with the GOST fuzz key (createPkcs10). One input
// is the page's arguments, in parts (tests/fuzz/fuzz-sections.h):
//   @text [category]     a certificate text as the page sends it (PEM or Base64 DER)
//   @der [category]      a certificate's DER, sent as Base64 and as PEM
//   @rdn NAME            a subject entry: NAME (short, long or dotted) and the body as its value
//   @ku [critical]       key usage names, one a line; @eku and @policy alike
//   @period START END    the key usage period (seconds since 1970; "-" for none)
//   @tool [critical]     the subject sign tool text
//   @ext OID [critical]  a custom extension: OID and the body as its DER value
//   @attr OID            one DER value of a custom attribute (several parts: several values)
// The request parts become one createPkcs10 call when there is at least one of them; a request
// the core makes must carry a good signature, the subject asked for entry by entry, and exactly
// the extensions asked for, each with its criticality and value.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateBase.h"
#include "OpensslStack.h"
#include "Pkcs10Request.h"
#include "Util.h"
#include "core-fuzz-stage.h"
#include "der-mutator.h"
#include "fuzz-sections.h"

namespace {

using tvfuzz::quietly;

tvfuzz::CoreStage* g_stage = nullptr;

unsigned long categoryOf(std::string_view argument) {
    return argument.empty() ? 0 : static_cast<unsigned long>(argument[0] - '0');
}

std::vector<std::string> lines(std::string_view body) {
    std::vector<std::string> out;
    std::istringstream in{std::string(body)};
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool critical(std::string_view argument) {
    return argument.find("critical") != std::string_view::npos;
}

boost::optional<int64_t> bound(const std::string& text) {
    if (text.empty() || text == "-") {
        return boost::none;
    }
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

std::string pemOf(const std::string& base64) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < base64.size(); at += 64) {
        pem += base64.substr(at, 64) + "\n";
    }
    return pem + "-----END CERTIFICATE-----\n";
}

// What a device's import reads of the certificate: its key, compared with the token's, and its
// handle.
std::string importLikeTheDevice(CertificateBase& certificate) {
    const openssl::EvpPkeyPtr key(certificate.publicKey());
    if (key) {
        (void)EVP_PKEY_eq(key.get(), g_stage->key.get());
    }
    ERR_clear_error();
    certificate.setId({1});
    return certificate.handle();
}

void readCertificate(QuorvexCore& core, const std::string& text, unsigned long category) {
    quietly([&] {
        const CertFields fields = core.parseCertificateFromString(text);
        (void)fields;
    });
    quietly([&] { core.importCertificate(0, text, category); });
}

struct RequestParts {
    bool any = false;
    QuorvexCore::SubjectEntries subject;
    QuorvexCore::RequestExtensions extensions;
    boost::optional<std::pair<bool, std::string>> tool;
    PrivateKeyBase::KeyUsagePeriod period;
    QuorvexCore::Extensions customExtensions;
    QuorvexCore::CustomAttributes customAttributes;
};

void addPart(RequestParts& request, const tvfuzz::Section& part) {
    const std::string body(part.body);
    if (part.name == "rdn") {
        request.subject.push_back({{"rdn", std::string(part.argument)}, {"value", body}});
    } else if (part.name == "ku" || part.name == "eku" || part.name == "policy") {
        const char* name = part.name == "ku"    ? "keyUsage"
                           : part.name == "eku" ? "extKeyUsage"
                                                : "certificatePolicies";
        request.extensions[name] = {critical(part.argument), lines(part.body)};
    } else if (part.name == "period") {
        std::istringstream in{std::string(part.argument)};
        std::string start, end;
        in >> start >> end;
        request.period = {bound(start), bound(end)};
    } else if (part.name == "tool") {
        request.tool = std::make_pair(critical(part.argument), body);
    } else if (part.name == "ext") {
        const std::string argument(part.argument);
        const std::string oid = argument.substr(0, argument.find(' '));
        request.customExtensions[oid] = {critical(part.argument), {body.begin(), body.end()}};
    } else if (part.name == "attr") {
        request.customAttributes[std::string(part.argument)].emplace_back(body.begin(), body.end());
    } else {
        return;
    }
    request.any = true;
}

[[noreturn]] void wrong(const char* what) {
    std::fprintf(stderr, "the request's %s is not what was asked\n", what);
    std::abort();
}

bool sameObject(const ASN1_OBJECT* object, const std::string& text) {
    const openssl::Asn1ObjectPtr asked(OBJ_txt2obj(text.c_str(), 0));
    return asked && OBJ_cmp(asked.get(), object) == 0;
}

std::string dotted(const ASN1_OBJECT* object) {
    char text[256] = {};
    OBJ_obj2txt(text, sizeof text, object, 1);
    return text;
}

std::string utf8Of(const ASN1_STRING* value) {
    unsigned char* bytes = nullptr;
    const int length = ASN1_STRING_to_UTF8(&bytes, value);
    if (length < 0) {
        wrong("subject value encoding");
    }
    const std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return text;
}

void checkSubject(const X509_REQ* made, const RequestParts& asked) {
    const X509_NAME* subject = X509_REQ_get_subject_name(made);
    if (X509_NAME_entry_count(subject) != static_cast<int>(asked.subject.size())) {
        wrong("subject");
    }
    for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        const auto& entryAsked = asked.subject[static_cast<size_t>(i)];
        if (!sameObject(X509_NAME_ENTRY_get_object(entry), entryAsked.at("rdn")) ||
            utf8Of(X509_NAME_ENTRY_get_data(entry)) != entryAsked.at("value")) {
            wrong("subject");
        }
    }
}

// Seconds since 1970 of an ASN.1 time, by OpenSSL's own calendar.
bool secondsOf(const ASN1_TIME* time, int64_t& seconds) {
    const openssl::Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int rest = 0;
    if (!epoch || ASN1_TIME_diff(&days, &rest, epoch.get(), time) != 1) {
        return false;
    }
    seconds = int64_t{days} * 86400 + rest;
    return true;
}

bool sameBound(const ASN1_GENERALIZEDTIME* made, const boost::optional<int64_t>& asked) {
    int64_t seconds = 0;
    return made == nullptr ? !asked : asked && secondsOf(made, seconds) && seconds == *asked;
}

enum class Kind { keyUsage, extKeyUsage, policies, period, tool, custom };

struct Wanted {
    Kind kind;
    std::string id;  // the identifier as dotted numbers, or a custom extension's OID text
};

// Whether the extension's value is what was asked for that extension.
bool matches(X509_EXTENSION* extension, const RequestParts& asked, const Wanted& wanted) {
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    const auto* der = ASN1_STRING_get0_data(data);
    const long length = ASN1_STRING_length(data);
    const bool critical = X509_EXTENSION_get_critical(extension) == 1;
    const auto listed = [&](const char* key) { return asked.extensions.at(key); };
    if (wanted.kind == Kind::keyUsage) {
        // The same names through OpenSSL's own configuration reader.
        std::string names;
        for (const std::string& usage : listed("keyUsage").second) {
            names += (names.empty() ? "" : ",") + usage;
        }
        const openssl::X509ExtensionPtr expected(
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, names.c_str()));
        return expected && critical == listed("keyUsage").first &&
               ASN1_STRING_cmp(data, X509_EXTENSION_get_data(expected.get())) == 0;
    }
    if (wanted.kind == Kind::extKeyUsage) {
        const openssl::ExtendedKeyUsagePtr usage(d2i_EXTENDED_KEY_USAGE(nullptr, &der, length));
        std::set<std::string> made, wanted;
        for (int i = 0; usage && i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
            made.insert(dotted(sk_ASN1_OBJECT_value(usage.get(), i)));
        }
        for (const std::string& purpose : listed("extKeyUsage").second) {
            const openssl::Asn1ObjectPtr object(OBJ_txt2obj(purpose.c_str(), 0));
            wanted.insert(object ? dotted(object.get()) : "");
        }
        return usage && critical == listed("extKeyUsage").first && made == wanted &&
               made.size() == static_cast<size_t>(sk_ASN1_OBJECT_num(usage.get()));
    }
    if (wanted.kind == Kind::policies) {
        const openssl::CertificatePoliciesPtr policies(
            d2i_CERTIFICATEPOLICIES(nullptr, &der, length));
        const std::vector<std::string>& ids = listed("certificatePolicies").second;
        bool same = policies && critical == listed("certificatePolicies").first &&
                    sk_POLICYINFO_num(policies.get()) == static_cast<int>(ids.size());
        for (int i = 0; same && i < sk_POLICYINFO_num(policies.get()); ++i) {
            same = sameObject(sk_POLICYINFO_value(policies.get(), i)->policyid,
                              ids[static_cast<size_t>(i)]);
        }
        return same;
    }
    if (wanted.kind == Kind::period) {
        const openssl::PkeyUsagePeriodPtr period(d2i_PKEY_USAGE_PERIOD(nullptr, &der, length));
        return period && !critical && sameBound(period->notBefore, asked.period.start) &&
               sameBound(period->notAfter, asked.period.end);
    }
    if (wanted.kind == Kind::tool) {
        const openssl::Asn1Utf8StringPtr tool(d2i_ASN1_UTF8STRING(nullptr, &der, length));
        return tool && critical == asked.tool->first &&
               std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(tool.get())),
                           static_cast<size_t>(ASN1_STRING_length(tool.get()))) ==
                   asked.tool->second;
    }
    const auto& custom = asked.customExtensions.at(wanted.id);
    return critical == custom.first &&
           std::vector<unsigned char>(der, der + length) == custom.second;
}

// Exactly one extension for each one asked: found by its identifier, with its value.
void checkExtensions(const X509_REQ* made, const RequestParts& asked) {
    std::vector<Wanted> wanted;
    const std::pair<const char*, Wanted> lists[] = {
        {"keyUsage", {Kind::keyUsage, "2.5.29.15"}},
        {"extKeyUsage", {Kind::extKeyUsage, "2.5.29.37"}},
        {"certificatePolicies", {Kind::policies, "2.5.29.32"}},
    };
    for (const auto& list : lists) {
        const auto found = asked.extensions.find(list.first);
        if (found != asked.extensions.end() && !found->second.second.empty()) {
            wanted.push_back(list.second);
        }
    }
    if (asked.period.start || asked.period.end) {
        wanted.push_back({Kind::period, "2.5.29.16"});
    }
    if (asked.tool) {
        wanted.push_back({Kind::tool, "1.2.643.100.111"});
    }
    for (const auto& custom : asked.customExtensions) {
        wanted.push_back({Kind::custom, custom.first});
    }
    Openssl::Stack<X509_EXTENSION> extensions(X509_EXTENSION_free);
    STACK_OF(X509_EXTENSION)* list = X509_REQ_get_extensions(const_cast<X509_REQ*>(made));
    while (list != nullptr && sk_X509_EXTENSION_num(list) > 0) {
        extensions.push(sk_X509_EXTENSION_shift(list));
    }
    sk_X509_EXTENSION_free(list);
    if (extensions.size() != static_cast<int>(wanted.size())) {
        wrong("extension count");
    }
    // Two asked with one identifier (a custom one beside a named one) may come in either order.
    std::vector<bool> used(wanted.size(), false);
    for (int i = 0; i < extensions.size(); ++i) {
        X509_EXTENSION* extension = sk_X509_EXTENSION_value(extensions.get(), i);
        bool found = false;
        for (size_t w = 0; w < wanted.size() && !found; ++w) {
            found = !used[w] && sameObject(X509_EXTENSION_get_object(extension), wanted[w].id) &&
                    matches(extension, asked, wanted[w]);
            used[w] = used[w] || found;
        }
        if (!found) {
            wrong("extensions");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_stage = tvfuzz::makeCoreStage();
    using ::testing::_;
    ON_CALL(*g_stage->crypto, createPkcs10Request()).WillByDefault([]() -> Pkcs10RequestBase* {
        return new Pkcs10Request();
    });
    ON_CALL(*g_stage->device, importCertificate(_)).WillByDefault(importLikeTheDevice);
    return 0;
}

// One part's DER or PEM mutated as a tree, so a signed certificate stays well-formed.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateSectionsAsDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuorvexCore& core = *g_stage->core;
    RequestParts request;
    for (const tvfuzz::Section& part : tvfuzz::splitSections(data, size)) {
        if (part.name == "text") {
            readCertificate(core, std::string(part.body), categoryOf(part.argument));
        } else if (part.name == "der") {
            const std::string base64 =
                Base64::encode(part.body.data(), static_cast<unsigned int>(part.body.size()));
            readCertificate(core, base64, categoryOf(part.argument));
            readCertificate(core, pemOf(base64), categoryOf(part.argument));
        } else {
            addPart(request, part);
        }
    }
    if (request.any) {
        quietly([&] {
            const std::string pem =
                core.createPkcs10(0, "01", request.subject, request.extensions, request.tool,
                                  Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, request.period,
                                  request.customExtensions, request.customAttributes);
            // What the core hands the page reads back as a request with a good signature.
            const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
            const openssl::X509ReqPtr parsed(
                PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
            if (!parsed || X509_REQ_verify(parsed.get(), g_stage->key.get()) != 1) {
                wrong("signature");
            }
            checkSubject(parsed.get(), request);
            checkExtensions(parsed.get(), request);
        });
    }
    return 0;
}
