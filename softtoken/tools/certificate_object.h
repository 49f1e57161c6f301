// The token object of an X.509 certificate, as softtoken-util stores every certificate (imported
// or made with a key): its value, and the subject, issuer and serial number that applications
// search by.
#pragma once

#include <string>

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "attributes.h"

namespace softtoken {

// Throws std::runtime_error when the certificate does not encode.
Attributes certificateObject(const X509* x, const Bytes& id, const std::string& label,
                             CK_ULONG category);

}  // namespace softtoken
