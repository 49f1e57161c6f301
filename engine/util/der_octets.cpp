// DER OCTET STRING reading and writing.
#include "util/der_octets.h"

#include <openssl/crypto.h>

namespace tveng {

openssl::Asn1OctetStringPtr octetsFromDer(const unsigned char* der, long length) {
    // d2i advances the pointer it is given, so a local cursor leaves the caller's der untouched.
    const unsigned char* cursor = der;
    return openssl::Asn1OctetStringPtr(d2i_ASN1_OCTET_STRING(nullptr, &cursor, length));
}

int octetsToDer(const unsigned char* bytes, size_t length, unsigned char** der) {
    openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets || ASN1_OCTET_STRING_set(octets.get(), bytes, static_cast<int>(length)) != 1) {
        return 0;
    }
    // With *der null, i2d allocates the output. The OCTET STRING's own copy of the bytes is wiped
    // before it is freed.
    const int derLength = i2d_ASN1_OCTET_STRING(octets.get(), der);
    OPENSSL_cleanse(octets->data, static_cast<size_t>(octets->length));
    return derLength > 0 ? derLength : 0;
}

}  // namespace tveng
