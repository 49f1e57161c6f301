// ECDSA and ECDH on named prime curves (P-256 first) through OpenSSL's own software method. Private
// values big-endian in CKA_VALUE, public points as a DER OCTET STRING of the uncompressed point in
// CKA_EC_POINT.
#pragma once

#include "attributes.h"
#include "mechanism.h"
#include "ossl.h"

namespace softtoken {
namespace ec_family {

bool handlesSign(CK_MECHANISM_TYPE type);
// Checks a signing mechanism's parameter (ECDSA takes none) when its operation starts
// (CKR_MECHANISM_PARAM_INVALID).
void checkSignParameter(const Mechanism& m);
// The CKA_EC_POINT value of an uncompressed point (DER OCTET STRING, long length form from 128
// bytes).
Bytes wrapOctetString(const Bytes& point);
void generate(const Bytes& ecParams, Attributes& pub, Attributes& priv);
// The OpenSSL key of a public or private EC key object (software methods only).
openssl::EcKeyPtr toEcKey(const Attributes& key);
Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data);
bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature);
// ECDH with kdf CKD_NULL; the peer point raw or DER-wrapped.
Bytes derive(const Attributes& key, const Bytes& peerPoint);

}  // namespace ec_family
}  // namespace softtoken
