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
// The request parts become one createPkcs10 call when there is at least one of them.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateBase.h"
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
                std::abort();
            }
        });
    }
    return 0;
}
