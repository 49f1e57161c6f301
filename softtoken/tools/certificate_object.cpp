#include "certificate_object.h"

#include <stdexcept>

#include <openssl/crypto.h>

namespace softtoken {

namespace {

// The DER encoding of an OpenSSL object (i2d_X509, i2d_X509_NAME, i2d_ASN1_INTEGER).
template <class Object>
Bytes derOf(int (*encode)(const Object*, unsigned char**), const Object* object) {
    unsigned char* buffer = nullptr;
    const int length = encode(object, &buffer);
    if (length <= 0) {
        throw std::runtime_error("certificate does not encode");
    }
    Bytes out(buffer, buffer + length);
    OPENSSL_free(buffer);
    return out;
}

}  // namespace

Attributes certificateObject(const X509* x, const Bytes& id, const std::string& label,
                             CK_ULONG category) {
    Attributes a;
    a.setUlong(CKA_CLASS, CKO_CERTIFICATE);
    a.setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.setBool(CKA_TOKEN, true);
    a.set(CKA_VALUE, derOf(i2d_X509, x));
    a.set(CKA_SUBJECT, derOf(i2d_X509_NAME, X509_get_subject_name(x)));
    a.set(CKA_ISSUER, derOf(i2d_X509_NAME, X509_get_issuer_name(x)));
    a.set(CKA_SERIAL_NUMBER, derOf(i2d_ASN1_INTEGER, X509_get0_serialNumber(x)));
    a.set(CKA_ID, id);
    a.set(CKA_LABEL, toBytes(label));
    a.setUlong(CKA_CERTIFICATE_CATEGORY, category);
    return a;
}

}  // namespace softtoken
