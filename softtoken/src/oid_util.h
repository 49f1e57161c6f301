// DER encoding and decoding of object identifiers, as PKCS#11 parameter attributes carry them.
#pragma once

#include <string>

#include "bytes.h"

namespace softtoken {

// "1.2.643.2.2.35.1" -> 06 07 2A 85 03 02 02 23 01. Throws std::invalid_argument.
Bytes oidToDer(const std::string& dotted);
// The reverse; throws std::invalid_argument for anything but one well-formed OID.
std::string oidFromDer(const Bytes& der);

}  // namespace softtoken
