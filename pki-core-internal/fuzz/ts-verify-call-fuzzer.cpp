// Fuzzes a page's call of verifyTsResponse through the core over a stand-in device: the response
// and the request the page hands over (as Base64), the extra certificates, the CA certificates
// and the CRLs. One input is the call, in parts (tests/fuzz/fuzz-sections.h):
//   @response     the response's DER          @request   the request's DER
//   @cert         an extra certificate's DER  @cert-pem  an extra certificate as PEM text
//   @ca           a CA certificate's DER      @ca-pem    a CA certificate as PEM text
//   @crl          a CRL's DER
// The seeds (make-ts-seeds.sh) are calls that verify, with the fuzz authority's signatures and
// its CA's CRLs, so that mutations of one part reach the checks that compare it with the others.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Util.h"
#include "core-fuzz-stage.h"
#include "der-mutator.h"
#include "fuzz-sections.h"

namespace {

using tvfuzz::quietly;

tvfuzz::CoreStage* g_stage = nullptr;

std::string base64(std::string_view bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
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
    quietly([&] {
        g_stage->core->verifyTsResponse(0, response, request, certificates, authorities, crls);
    });
    return 0;
}
