/*
 * Builds the PKCS#11 attribute set of a certificate token object from the certificate's DER
 * encoding, id, label and category.
 */
#include "certificate_object.h"

#include <stdexcept>

#include <openssl/crypto.h>

#include "certificate_fields.h"

namespace softtoken {

Attributes certificateObject(const X509* x, const Bytes& id, const std::string& label,
                             CK_ULONG category) {
    unsigned char* der = nullptr;
    // Because der starts null, i2d_X509 allocates the buffer itself; it is freed as soon as it has
    // been copied into CKA_VALUE.
    const int length = i2d_X509(x, &der);
    if (length <= 0) {
        throw std::runtime_error("certificate does not encode");
    }
    Attributes a;
    a.setUlong(CKA_CLASS, CKO_CERTIFICATE);
    a.setUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    a.setBool(CKA_TOKEN, true);
    a.set(CKA_VALUE, Bytes(der, der + length));
    OPENSSL_free(der);
    a.set(CKA_ID, id);
    a.set(CKA_LABEL, toBytes(label));
    a.setUlong(CKA_CERTIFICATE_CATEGORY, category);
    completeCertificateFields(a);
    return a;
}

}  // namespace softtoken
