// A self-signed X.509 test certificate for a GOST key held as raw values: OpenSSL builds the
// structure, libgcrypt (through the token's GOST maths) signs it.
#pragma once

#include <string>

#include "attributes.h"

namespace softtoken {

// pub and priv are the token's key objects (CKA_VALUE, CKA_KEY_TYPE, parameter sets).
// Returns the DER certificate; throws std::runtime_error.
Bytes makeGostTestCertificate(const Attributes& pub, const Attributes& priv,
                              const std::string& commonName, int days);

}  // namespace softtoken
