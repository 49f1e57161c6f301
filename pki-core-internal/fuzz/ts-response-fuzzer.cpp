// Fuzzes time-stamp responses from outside: the reply check, and the verification against a
// request of this program's form (nonce, policy, certificate wanted) with the fuzz authority's CA
// as the trusted store, once with the authority's certificate among the page's extra
// certificates and once without. The seeds made by make-ts-seeds.sh carry that authority's good
// signatures, and the custom mutator changes them as DER trees, so mutations reach the imprint,
// nonce, policy, TSA name, signer and chain checks behind the signature. Every response the
// verification accepts must verify with OpenSSL's own check against the same store too
// (ts-oracle.h).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Exception.h"
#include "Tsp.h"
#include "der-mutator.h"
#include "ts-oracle.h"

namespace {

openssl::TsReqPtr g_request;
openssl::X509Ptr g_ca;
openssl::X509Ptr g_authority;

std::vector<unsigned char> readData(const std::string& name) {
    std::ifstream in(std::string(TV_TS_FUZZ_DATA) + "/" + name, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        std::abort();
    }
    return bytes;
}

openssl::X509Ptr readCertificate(const std::string& name) {
    const std::vector<unsigned char> pem = readData(name);
    const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        std::abort();
    }
    return certificate;
}

openssl::X509StorePtr caStore() {
    openssl::X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), g_ca.get()) != 1) {
        std::abort();
    }
    return store;
}

void verify(TS_RESP* response, bool withAuthority) {
    Openssl::Stack<X509> extra(X509_free);
    if (withAuthority) {
        X509_up_ref(g_authority.get());
        extra.push(g_authority.get());
    }
    bool accepted = false;
    try {
        accepted = verifyTsResponseWithStore(response, g_request.get(), extra, caStore);
    } catch (const Exception&) {
    }
    ERR_clear_error();
    if (accepted && !tvfuzz::opensslVerifies(response, g_request.get(), extra.get(), caStore())) {
        std::fprintf(stderr, "accepted a response that OpenSSL's own check refuses\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::vector<unsigned char> request = readData("ts-request.tsq");
    const unsigned char* cursor = request.data();
    g_request.reset(d2i_TS_REQ(nullptr, &cursor, static_cast<long>(request.size())));
    g_ca = readCertificate("ts-ca.pem");
    g_authority = readCertificate("ts-tsa.pem");
    if (!g_request) {
        std::abort();
    }
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> body(data, data + size);
    try {
        checkTsaReply(body);
    } catch (const Exception&) {
    }
    const unsigned char* cursor = body.data();
    const openssl::TsRespPtr response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(size)));
    if (response) {
        verify(response.get(), true);
        verify(response.get(), false);
    }
    ERR_clear_error();
    return 0;
}
