// GOST R 34.10 key pairs, signatures and VKO, and the GOST hashes, all computed by libgcrypt so
// the token checks this project's own GOST code instead of echoing it.
// Byte orders: private values and public values (X then Y) little-endian; signatures s||r
// big-endian; a hash is read as a little-endian number.
#pragma once

#include <string>

#include "bytes.h"

namespace softtoken {
namespace gost {

struct Curve {
    std::string oid;       // parameter-set OID
    std::string gcryName;  // libgcrypt's curve name
    size_t size;           // bytes of a coordinate: 32 or 64
};

void initLibrary();
// The curve of a CKA_GOSTR3410_PARAMS value; CkError(CKR_DOMAIN_PARAMS_INVALID) when unknown.
Curve curveFromParams(const Bytes& der);

struct KeyPair {
    Bytes privateValue;  // d, little-endian, size bytes
    Bytes publicValue;   // X || Y, each little-endian
};
KeyPair generate(const Curve& curve);
// Signature of a hash (size bytes expected, shorter or longer are reduced mod q): s || r.
Bytes sign(const Curve& curve, const Bytes& privateValue, const Bytes& hash);
bool verify(const Curve& curve, const Bytes& publicValue, const Bytes& hash,
            const Bytes& signature);
// The agreed point (m/q * UKM * d) * Q as X || Y little-endian; CkError when the peer value is
// not a point of the curve.
Bytes vkoPoint(const Curve& curve, const Bytes& privateValue, const Bytes& peerPublic,
               const Bytes& ukm);
// The public value that belongs to a private value.
Bytes publicFromPrivate(const Curve& curve, const Bytes& privateValue);

enum class Hash { R3411_94_CryptoPro, Streebog256, Streebog512 };
Bytes digest(Hash hash, const Bytes& data);
// The OID that names the hash (as CKA_GOSTR3411_PARAMS and the digest mechanisms' parameter).
const char* hashOid(Hash hash);

}  // namespace gost
}  // namespace softtoken
