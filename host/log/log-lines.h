// The host's multi-part log lines: the operating-system line at start, the attach line of a
// token (token manager) and the certificate dump of ApiService.connect.
#pragma once

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "openssl/exception.h"
#include "tv/openssl_handles.h"

// What a token reports for its attach line; filled by the token from its extended information.
struct TokenAttachInfo {
    uint32_t tokenType = 0;
    // Hardware major, hardware minor, firmware major, firmware minor.
    uint8_t versions[4] = {0, 0, 0, 0};
    uint32_t userPinAttemptsMax = 0;
    uint32_t userPinAttemptsLeft = 0;
    uint32_t memoryTotal = 0;
    uint32_t memoryFree = 0;
};

// One info record holding the operating-system text.
void logSystemInfo();

// One info record "Detect attaching of <name> (<version>)[<free> KB free of <total> KB]. ...".
void logTokenAttach(TokenAttachInfo info);

// Display name of a device type code.
std::string deviceTypeName(int32_t tokenType);

// One info record: a newline, then the certificate in PEM form. Throws OpensslException.
void logCertificate(X509* certificate);

// The text an OpenSSL writer (PEM_write_bio_X509 and the like) produces for an object.
// Throws OpensslException when the memory BIO or the writer fails.
template <typename Object, typename Writer>
std::string bioToString(Object* object, Writer writer) {
    const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        THROW_OPENSSL_EXCEPTION();
    }
    if (writer(bio.get(), object) == 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    if (length < 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    return std::string(data, static_cast<size_t>(length));
}
