// Decoding one file of a certificate store folder.
#include "certificate-file.h"

#include <climits>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "openssl/exception.h"

namespace {

// The reason of OpenSSL's latest error, and the queue emptied.
std::string takeErrorText() {
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    if (error == 0) {
        return "unknown error";
    }
    const char* reason = ERR_reason_error_string(error);
    return reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(error));
}

// The file's PEM certificates; false when a certificate block in it is damaged. Blocks of other
// kinds (keys, parameters) are passed over.
bool readPemCertificates(std::string_view text, CertificateList& out, std::string& problem) {
    const openssl::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!bio) {
        THROW_OPENSSL_EXCEPTION();
    }
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.emplace_back(certificate);
    }
    // The loop ends on "no start line" once the text is used up; anything else is a damaged block.
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    problem = "damaged certificate (" + takeErrorText() + ")";
    out.clear();
    return false;
}

}  // namespace

CertificateFile decodeCertificateFile(std::string_view bytes) {
    CertificateFile file;
    if (bytes.size() > INT_MAX) {
        file.problem = "too large for a certificate file";
        return file;
    }
    const bool pem = bytes.find("-----BEGIN") != std::string_view::npos;
    if (pem) {
        if (!readPemCertificates(bytes, file.certificates, file.problem) ||
            !file.certificates.empty()) {
            return file;
        }
    }
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!certificate) {
        const std::string reason = takeErrorText();
        file.problem = "holds no certificate (" + (pem ? "no PEM certificate block" : reason) + ")";
        return file;
    }
    file.certificates.push_back(std::move(certificate));
    return file;
}
