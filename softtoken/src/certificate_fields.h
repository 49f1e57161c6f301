// The fields of an X.509 certificate object that applications search by: its subject, issuer and
// serial number, as the certificate's DER (CKA_VALUE) holds them. NSS, for one, finds a
// certificate by its issuer and serial number and lists none without them. Used wherever a
// certificate object is made or read back from its file.
#pragma once

#include "attributes.h"

namespace softtoken {

// Sets CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER of an X.509 certificate object from its value
// where the object has none or an empty one. Any other object, or a value that is not a
// certificate's DER, is left as it is.
void completeCertificateFields(Attributes& attrs);
// The CKA_CHECK_VALUE of a certificate object whose CKA_VALUE is value: the first three bytes of
// its SHA-1 digest.
Bytes certificateCheckValue(const Bytes& value);

}  // namespace softtoken
