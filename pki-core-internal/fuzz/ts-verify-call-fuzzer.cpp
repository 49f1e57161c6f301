// Fuzzes a page's call of verifyTsResponse through the core over a stand-in device: the response
// and the request the page hands over (as Base64), the extra certificates, the CA certificates
// and the CRLs. One input is the call, in parts (tests/fuzz/fuzz-sections.h):
//   @response     the response's DER          @request   the request's DER
//   @cert         an extra certificate's DER  @cert-pem  an extra certificate as PEM text
//   @ca           a CA certificate's DER      @ca-pem    a CA certificate as PEM text
//   @crl          a CRL's DER
// The seeds (make-ts-seeds.sh) are calls that verify, with the fuzz authority's signatures and
// its CA's CRLs, so that mutations of one part reach the checks that compare it with the others.
// A call the core answers with "verified" must verify with OpenSSL's own check (ts-oracle.h)
// against a store of the same CA certificates and CRLs.
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Util.h"
#include "core-fuzz-stage.h"
#include "der-mutator.h"
#include "fuzz-sections.h"
#include "ts-oracle.h"

namespace {

using tvfuzz::quietly;

tvfuzz::CoreStage* g_stage = nullptr;

std::string base64(std::string_view bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The call as the core is handed it.
struct Call {
    std::string response, request;                       // DER
    std::vector<std::string> certificates, authorities;  // texts as the page sends them
    std::vector<std::string> crls;                       // DER
};

template <typename T>
T* fromDer(T* (*d2i)(T**, const unsigned char**, long), const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return d2i(nullptr, &cursor, static_cast<long>(der.size()));
}

// Aborts unless OpenSSL verifies the call the core accepted. The certificate texts are read by
// the core's own certificate reader (a PEM text with two blocks is the core's to read), and the
// store and the verification are OpenSSL's.
void checkAcceptance(const Call& call) {
    const openssl::TsRespPtr response(fromDer(d2i_TS_RESP, call.response));
    const openssl::TsReqPtr request(fromDer(d2i_TS_REQ, call.request));
    const openssl::X509StackPtr certificates(sk_X509_new_null());
    openssl::X509StorePtr store(X509_STORE_new());
    if (!response || !request || !certificates || !store) {
        std::abort();  // the core read them
    }
    for (const std::string& text : call.certificates) {
        const openssl::X509Ptr certificate(Certificate(text, 3).duplicateX509());
        if (!certificate || sk_X509_push(certificates.get(), certificate.get()) <= 0) {
            std::abort();
        }
        X509_up_ref(certificate.get());
    }
    for (const std::string& text : call.authorities) {
        if (X509_STORE_add_cert(store.get(), Certificate(text, 2).x509()) != 1) {
            std::abort();
        }
    }
    for (const std::string& der : call.crls) {
        const openssl::X509CrlPtr crl(fromDer(d2i_X509_CRL, der));
        if (!crl || X509_STORE_add_crl(store.get(), crl.get()) != 1) {
            std::abort();
        }
    }
    if (!call.crls.empty()) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    if (!tvfuzz::opensslVerifies(response.get(), request.get(), certificates.get(),
                                 std::move(store))) {
        std::fprintf(stderr, "verified a response that OpenSSL's own check refuses\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_stage = tvfuzz::makeCoreStage();
    return 0;
}

// One part's DER (or PEM) mutated as a tree, so a signed part stays well-formed.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateSectionsAsDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Call call;
    for (const tvfuzz::Section& part : tvfuzz::splitSections(data, size)) {
        if (part.name == "response") {
            call.response = part.body;
        } else if (part.name == "request") {
            call.request = part.body;
        } else if (part.name == "cert") {
            call.certificates.push_back(base64(part.body));
        } else if (part.name == "cert-pem") {
            call.certificates.emplace_back(part.body);
        } else if (part.name == "ca") {
            call.authorities.push_back(base64(part.body));
        } else if (part.name == "ca-pem") {
            call.authorities.emplace_back(part.body);
        } else if (part.name == "crl") {
            call.crls.emplace_back(part.body);
        }
    }
    std::vector<std::string> crls;
    for (const std::string& der : call.crls) {
        crls.push_back(base64(der));
    }
    bool verified = false;
    quietly([&] {
        verified = g_stage->core->verifyTsResponse(0, base64(call.response), base64(call.request),
                                                   call.certificates, call.authorities, crls);
    });
    if (verified) {
        checkAcceptance(call);
    }
    return 0;
}
