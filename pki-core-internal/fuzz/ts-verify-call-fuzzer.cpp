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
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The call's parts as OpenSSL reads them, for its own verdict.
struct OracleCall {
    openssl::TsRespPtr response;
    openssl::TsReqPtr request;
    openssl::X509StackPtr certificates{sk_X509_new_null()};
    openssl::X509StorePtr store{X509_STORE_new()};
    bool withCrls = false;
    bool readable = true;  // false when a part does not read here as the core read it
};

template <typename T>
T* fromDer(T* (*d2i)(T**, const unsigned char**, long), std::string_view der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    return d2i(nullptr, &cursor, static_cast<long>(der.size()));
}

X509* fromPem(std::string_view pem) {
    const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

void addPart(OracleCall& call, const tvfuzz::Section& part) {
    if (part.name == "response") {
        call.response.reset(fromDer(d2i_TS_RESP, part.body));
    } else if (part.name == "request") {
        call.request.reset(fromDer(d2i_TS_REQ, part.body));
    } else if (part.name == "cert" || part.name == "cert-pem") {
        X509* certificate = part.name == "cert" ? fromDer(d2i_X509, part.body) : fromPem(part.body);
        if (certificate == nullptr || sk_X509_push(call.certificates.get(), certificate) <= 0) {
            X509_free(certificate);
            call.readable = false;
        }
    } else if (part.name == "ca" || part.name == "ca-pem") {
        const openssl::X509Ptr certificate(part.name == "ca" ? fromDer(d2i_X509, part.body)
                                                             : fromPem(part.body));
        call.readable = call.readable && certificate &&
                        X509_STORE_add_cert(call.store.get(), certificate.get()) == 1;
    } else if (part.name == "crl") {
        const openssl::X509CrlPtr crl(fromDer(d2i_X509_CRL, part.body));
        call.readable =
            call.readable && crl && X509_STORE_add_crl(call.store.get(), crl.get()) == 1;
        call.withCrls = true;
    }
}

// Aborts unless OpenSSL verifies the call the core accepted.
void checkAcceptance(const uint8_t* data, size_t size) {
    OracleCall call;
    for (const tvfuzz::Section& part : tvfuzz::splitSections(data, size)) {
        addPart(call, part);
    }
    ERR_clear_error();
    if (!call.readable || !call.response || !call.request || !call.certificates || !call.store) {
        return;
    }
    if (call.withCrls) {
        X509_STORE_set_flags(call.store.get(), X509_V_FLAG_CRL_CHECK);
    }
    if (!tvfuzz::opensslVerifies(call.response.get(), call.request.get(), call.certificates.get(),
                                 std::move(call.store))) {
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
    std::string response, request;
    std::vector<std::string> certificates, authorities, crls;
    for (const tvfuzz::Section& part : tvfuzz::splitSections(data, size)) {
        if (part.name == "response") {
            response = base64(part.body);
        } else if (part.name == "request") {
            request = base64(part.body);
        } else if (part.name == "cert") {
            certificates.push_back(base64(part.body));
        } else if (part.name == "cert-pem") {
            certificates.emplace_back(part.body);
        } else if (part.name == "ca") {
            authorities.push_back(base64(part.body));
        } else if (part.name == "ca-pem") {
            authorities.emplace_back(part.body);
        } else if (part.name == "crl") {
            crls.push_back(base64(part.body));
        }
    }
    bool verified = false;
    quietly([&] {
        verified =
            g_stage->core->verifyTsResponse(0, response, request, certificates, authorities, crls);
    });
    if (verified) {
        checkAcceptance(data, size);
    }
    return 0;
}
