// Crypto: the text conversions of the "subjectSignTool" extension method it registers.
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

#include "Crypto.h"

namespace {

// Builds the error record by hand so the given function name, not this helper's, is recorded with
// the X509V3 reason.
void raiseX509v3(int reason, const char* function) {
    ERR_new();
    ERR_set_debug(__FILE__, __LINE__, function);
    ERR_set_error(ERR_LIB_X509V3, reason, nullptr);
}

}  // namespace

char* Crypto::i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, void* value) {
    const auto* text = static_cast<const ASN1_UTF8STRING*>(value);
    // A null or empty string gives null with no error queued.
    if (text == nullptr || text->length == 0) {
        return nullptr;
    }
    // Allocated with OPENSSL_malloc, so OpenSSL can free it, with one byte more for the
    // terminating NUL, since ASN.1 string data need not end in one.
    auto* copy = static_cast<char*>(OPENSSL_malloc(static_cast<size_t>(text->length) + 1));
    if (copy == nullptr) {
        raiseX509v3(ERR_R_MALLOC_FAILURE, "Crypto::i2s_ASN1_UTF8STRING");
        return nullptr;
    }
    std::memcpy(copy, text->data, static_cast<size_t>(text->length));
    copy[text->length] = '\0';
    return copy;
}

void* Crypto::s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD*, X509V3_CTX*, const char* text) {
    if (text == nullptr) {
        ERR_raise(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    // On any failure the partial value is freed (freeing null does nothing) and the failure is
    // reported as a malloc failure.
    ASN1_UTF8STRING* value = ASN1_UTF8STRING_new();
    if (value == nullptr ||
        ASN1_STRING_set(value, text, static_cast<int>(std::strlen(text))) != 1) {
        ASN1_UTF8STRING_free(value);
        raiseX509v3(ERR_R_MALLOC_FAILURE, "Crypto::s2i_ASN1_UTF8STRING");
        return nullptr;
    }
    return value;
}
