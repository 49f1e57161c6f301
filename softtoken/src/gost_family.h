// GOST R 34.10 key objects and their mechanisms: key-pair generation (CKM_GOSTR3410_KEY_PAIR_GEN,
// CKM_TV_GOSTR3410_512_KEY_PAIR_GEN), signing of a hash and with hashing, VKO derivation
// (CKM_GOSTR3410_DERIVE, CKM_TV_GOSTR3410_12_DERIVE, CKM_TV_GOSTR3410_12_DERIVE_512).
#pragma once

#include "attributes.h"
#include "gost_math.h"
#include "mechanism.h"

namespace softtoken {
namespace gost_family {

enum class Kind { R2001, R2012_256, R2012_512 };

// CKR_KEY_TYPE_INCONSISTENT for a key that is not a GOST R 34.10 key.
Kind kindOf(const Attributes& key);
gost::Curve curveOf(const Attributes& key);

bool handlesSign(CK_MECHANISM_TYPE type);
// Checks a signing mechanism's parameter (it takes none) when its operation starts
// (CKR_MECHANISM_PARAM_INVALID).
void checkSignParameter(const Mechanism& m);
bool handlesDerive(CK_MECHANISM_TYPE type);
// Reads the parameter sets from the templates, writes them and the key values into both.
void generate(CK_MECHANISM_TYPE mech, Attributes& pub, Attributes& priv);
Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data);
bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature);
// The derived secret: 32-byte KEK (hash of the VKO point) or 64 bytes for the 512-bit variant.
Bytes derive(const Mechanism& m, const Attributes& key);
// KEG of GOST TLS 1.2 (CKM_TV_KEG) for 2012 keys: 64 bytes from the peer value and the UKM
// (at least 24 bytes for 256-bit keys, 16 for 512-bit keys).
Bytes keg(const Attributes& key, const Bytes& peerPublic, const Bytes& ukm);

}  // namespace gost_family
}  // namespace softtoken
