// Fuzzes one file of a certificate store folder: any bytes a user drops there. A file that gives
// no certificate must say why; the certificates it gives go through the trust store's tests
// (which may refuse a key they cannot decode) and encode again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "certificate-file.h"
#include "openssl/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CertificateFile file =
        decodeCertificateFile(std::string_view(reinterpret_cast<const char*>(data), size));
    if (file.certificates.empty() == file.problem.empty()) {
        std::abort();  // exactly one of certificates and a reason
    }
    for (const openssl::X509Ptr& certificate : file.certificates) {
        try {
            (void)isGostKey(certificate.get());
        } catch (const std::exception&) {
        }
        (void)isCa(certificate.get());
        (void)isSelfSigned(certificate.get());
        unsigned char* der = nullptr;
        if (i2d_X509(certificate.get(), &der) > 0) {
            OPENSSL_free(der);
        }
    }
    ERR_clear_error();
    return 0;
}
