/*
 * Fills in the search fields of an X.509 certificate object from the DER it holds, and computes
 * the object's three-byte check value. completeCertificateFields parses CKA_VALUE with OpenSSL
 * only for a certificate-class, X.509-type object. It then re-encodes the subject name, issuer
 * name and serial number to DER through derOf and stores each through setIfEmpty, so a non-empty
 * value the caller already set is kept.
 */
#include "certificate_fields.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ossl.h"
#include "tv/openssl_handles.h"

namespace softtoken {

namespace {

// The DER encoding of an OpenSSL object (i2d_X509_NAME, i2d_ASN1_INTEGER); empty when it fails.
template <class Object>
Bytes derOf(int (*encode)(const Object*, unsigned char**), const Object* object) {
    // Handed a null buffer pointer, the i2d function allocates the buffer itself; it is freed once
    // copied into out.
    unsigned char* buffer = nullptr;
    const int length = encode(object, &buffer);
    if (length <= 0) {
        return Bytes();
    }
    Bytes out(buffer, buffer + length);
    OPENSSL_free(buffer);
    return out;
}

// An empty value, as a failed encoding gives, is never stored.
void setIfEmpty(Attributes& attrs, CK_ATTRIBUTE_TYPE type, Bytes value) {
    if (!value.empty() && attrs.getOr(type, Bytes()).empty()) {
        attrs.set(type, std::move(value));
    }
}

}  // namespace

void completeCertificateFields(Attributes& attrs) {
    if (attrs.getUlongOr(CKA_CLASS, CKO_DATA) != CKO_CERTIFICATE ||
        attrs.getUlongOr(CKA_CERTIFICATE_TYPE, CKC_VENDOR_DEFINED) != CKC_X_509 ||
        !attrs.has(CKA_VALUE)) {
        return;
    }
    const Bytes& der = attrs.get(CKA_VALUE);
    const unsigned char* p = der.data();
    const openssl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A parse that stops short of the end means bytes follow the certificate; such a value is not
    // taken as a certificate and the object is left untouched.
    if (x == nullptr || p != der.data() + der.size()) {
        return;
    }
    setIfEmpty(attrs, CKA_SUBJECT, derOf(i2d_X509_NAME, X509_get_subject_name(x.get())));
    setIfEmpty(attrs, CKA_ISSUER, derOf(i2d_X509_NAME, X509_get_issuer_name(x.get())));
    setIfEmpty(attrs, CKA_SERIAL_NUMBER, derOf(i2d_ASN1_INTEGER, X509_get0_serialNumber(x.get())));
}

Bytes certificateCheckValue(const Bytes& value) {
    Bytes digest = ossl::digest(EVP_sha1(), value);
    // SHA-1 gives 20 bytes; only the first three are kept.
    digest.resize(3);
    return digest;
}

}  // namespace softtoken
