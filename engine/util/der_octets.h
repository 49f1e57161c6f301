// DER OCTET STRINGs as GOST keys carry them: public points in SubjectPublicKeyInfo, scalars in
// PKCS#8, X9.62 points of token keys. Used by the GOST ASN.1 methods and the point conversions.
#pragma once

#include <openssl/asn1.h>

#include <cstddef>

#include "tv/openssl_handles.h"

namespace tveng {

// The OCTET STRING encoded in `length` bytes of DER; empty when they hold none.
openssl::Asn1OctetStringPtr octetsFromDer(const unsigned char* der, long length);
// The DER of an OCTET STRING holding the bytes, allocated into *der (the caller frees it); its
// length, or 0 and nothing allocated. The intermediate copy is cleansed: the bytes may be a key.
int octetsToDer(const unsigned char* bytes, size_t length, unsigned char** der);

}  // namespace tveng
