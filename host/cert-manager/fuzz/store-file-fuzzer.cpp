// Fuzzes one file of a certificate store folder: any bytes a user drops there. A file that gives
// no certificate must say why; the certificates it gives go through the trust store's tests
// (which may refuse a key they cannot decode) and encode again, and then, as a server's chain is
// checked against the trust store, each is verified against the file's own anchors and
// intermediate certificates (GOST signatures through tvengine, which the host makes OpenSSL's
// default). The seeds carry the test CA's good signatures and the custom mutator changes them as
// DER trees, so mutations reach the checks behind a good signature. A PEM file that gives
// certificates gives one for each of its certificate blocks, no fewer (a damaged block refuses
// the whole file) and no more.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "certificate-file.h"
#include "der-mutator.h"
#include "openssl/util.h"
#include "tvengine-fuzz-setup.h"

namespace {

// What the trust store asks of an anchor and of an intermediate certificate.
bool gostKey(X509* certificate) {
    try {
        return isGostKey(certificate);
    } catch (const std::exception&) {
        return false;
    }
}

void verifyChains(const CertificateFile& file) {
    const openssl::X509StorePtr store(X509_STORE_new());
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    if (!store || untrusted == nullptr) {
        std::abort();
    }
    for (const openssl::X509Ptr& certificate : file.certificates) {
        X509* const x509 = certificate.get();
        if (gostKey(x509) && isCa(x509)) {
            if (isSelfSigned(x509)) {
                X509_STORE_add_cert(store.get(), x509);
            } else {
                sk_X509_push(untrusted, x509);
            }
        }
    }
    for (const openssl::X509Ptr& certificate : file.certificates) {
        const openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
        if (!context ||
            X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), untrusted) != 1) {
            std::abort();
        }
        X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER);
        (void)X509_verify_cert(context.get());
    }
    sk_X509_free(untrusted);  // borrowed certificates
}

// The PEM certificate blocks of a file's lines: those whole ones (a line that is exactly a
// certificate block's first, its line end aside, then one exactly its last, and no other block's
// first line between), and every line that merely starts as a certificate block's first (or
// that OpenSSL reads as one).
std::pair<size_t, size_t> certificateBlocks(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kBlocks[] = {
        {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"},
        {"-----BEGIN X509 CERTIFICATE-----", "-----END X509 CERTIFICATE-----"}};
    size_t whole = 0;
    size_t begun = 0;
    std::string_view awaited;  // the last line of the block open
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // OpenSSL drops what ends a line up to its last printable byte: a line end, white
        // space and control bytes alike.
        while (!line.empty() && line.back() != '\0' &&
               static_cast<unsigned char>(line.back()) <= ' ') {
            line.remove_suffix(1);
        }
        if (!awaited.empty() && line == awaited) {
            ++whole;
            awaited = {};
            continue;
        }
        if (line.substr(0, 10) != "-----BEGIN") {
            continue;
        }
        awaited = {};
        // OpenSSL reads a first line's name only up to a NUL in it: to it, "-----BEGIN
        // CERTIFICATE", NULs and "-----" start a certificate block too.
        const std::string_view beforeNul = line.substr(0, line.find('\0'));
        // Trailing NULs after the dashes are dropped too, as any byte up to a blank.
        std::string_view tail = line;
        while (!tail.empty() && static_cast<unsigned char>(tail.back()) <= ' ') {
            tail.remove_suffix(1);
        }
        const bool endsAsFirst = tail.size() >= 5 && tail.substr(tail.size() - 5) == "-----";
        for (const auto& [first, last] : kBlocks) {
            if (line.substr(0, first.size()) == first ||
                (endsAsFirst && beforeNul.size() < line.size() &&
                 beforeNul == first.substr(0, first.size() - 5))) {
                ++begun;
                awaited = line == first ? last : std::string_view();
            }
        }
    }
    return {whole, begun};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvengine();
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
    return tvfuzz::mutateDerOrPem(data, size, maxSize, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CertificateFile file =
        decodeCertificateFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (file.certificates.empty() == file.problem.empty()) {
        std::abort();  // exactly one of certificates and a reason
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto [whole, begun] = certificateBlocks(text);
    const size_t given = file.certificates.size();
    if (given > 0 && begun > 0 && (given < whole || given > begun)) {
        std::fprintf(stderr, "%zu certificates from a file of %zu whole certificate blocks\n",
                     given, whole);
        std::abort();
    }
    for (const openssl::X509Ptr& certificate : file.certificates) {
        (void)gostKey(certificate.get());
        (void)isCa(certificate.get());
        (void)isSelfSigned(certificate.get());
        unsigned char* der = nullptr;
        if (i2d_X509(certificate.get(), &der) > 0) {
            OPENSSL_free(der);
        }
    }
    verifyChains(file);
    ERR_clear_error();
    return 0;
}
