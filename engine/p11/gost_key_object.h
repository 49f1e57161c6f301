// GOST key objects: a token's GOST R 34.10 key with its algorithm (811, 979, 980) and parameter
// set recognised from the key type and the hash and curve parameter OIDs; the public key object
// also holds CKA_VALUE (x || y little-endian). Used by the token GOST key and the GOST dealer.
#pragma once

#include <cstddef>
#include <vector>

#include "p11/token_object.h"

namespace tveng {

struct GostKeyInst : TokInst {
    int algorithm = 0;
    int paramset = 0;
};

struct GostPubInst : GostKeyInst {
    std::vector<unsigned char> value;
};

// Slots 0 to 2 (token object), 3 algorithm, 4 parameter set.
template <class Obj>
struct GostKeySlots : TokSlots<Obj> {
    int (*algorithm)(const Obj*);
    int (*paramset)(const Obj*);
};

// The GOST key object, which is also the GOST private key object.
struct GostKeyObj;
using GostKeyOps = GostKeySlots<GostKeyObj>;
struct GostKeyObj {
    const GostKeyOps* ops;
    GostKeyInst* inst;
};

// The GOST public key object adds slot 5, its value.
struct GostPubObj;
struct GostPubOps : GostKeySlots<GostPubObj> {
    int (*value)(const GostPubObj*, const unsigned char** bytes, size_t* length);
};
struct GostPubObj {
    const GostPubOps* ops;
    GostPubInst* inst;
};

GostKeyObj gostKeyObjectNull();
// Reads the key type and parameters of the handle under the session lock; the null object on
// failure (mapped PKCS#11 reason, unknown_key_type or unknown_oid).
GostKeyObj gostKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle);
// As above, then CKA_VALUE in a second locked read.
GostPubObj gostPubObjectNew(SessObj session, CK_OBJECT_HANDLE handle);

// The GOST algorithm NID of a key type and its CKA_GOSTR3411_PARAMS DER (not read for the
// 512-bit vendor type), and the parameter-set NID of a CKA_GOSTR3410_PARAMS DER; 0 with
// unknown_key_type or unknown_oid.
int gostAlgorithmOf(CK_KEY_TYPE type, const std::vector<unsigned char>& hashParams);
int gostParamsetOf(const std::vector<unsigned char>& curveParams);

}  // namespace tveng
