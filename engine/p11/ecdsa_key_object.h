// ECDSA key objects: a token EC key with its curve, read from CKA_EC_PARAMS; the public key
// object also holds CKA_EC_POINT (DER OCTET STRING of the X9.62 point). Used by the token
// ECDSA key and the ECDSA dealer.
#pragma once

#include <cstddef>
#include <vector>

#include "p11/token_object.h"

namespace tveng {

struct EcdsaKeyInst : TokInst {
    int algorithm = 0;  // the ECDSA marker 794, or 0 when nothing was read
    int curve = 0;
};

struct EcdsaPubInst : EcdsaKeyInst {
    std::vector<unsigned char> point;
};

// Slots 0 to 2 (token object), 3 algorithm, 4 curve.
template <class Obj>
struct EcdsaKeySlots : TokSlots<Obj> {
    int (*algorithm)(const Obj*);
    int (*curve)(const Obj*);
};

// The ECDSA key object, which is also the ECDSA private key object.
struct EcdsaKeyObj;
using EcdsaKeyOps = EcdsaKeySlots<EcdsaKeyObj>;
struct EcdsaKeyObj {
    const EcdsaKeyOps* ops;
    EcdsaKeyInst* inst;
};

// The ECDSA public key object adds slot 5, the point.
struct EcdsaPubObj;
struct EcdsaPubOps : EcdsaKeySlots<EcdsaPubObj> {
    int (*value)(const EcdsaPubObj*, const unsigned char** bytes, size_t* length);
};
struct EcdsaPubObj {
    const EcdsaPubOps* ops;
    EcdsaPubInst* inst;
};

// Reads the curve under the session lock; handle 0 reads nothing (algorithm and curve 0). The null
// object on failure (mapped PKCS#11 reason, or unknown_oid for a curve OpenSSL cannot name).
EcdsaKeyObj ecdsaKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle);
// A private key object on another object's session, handle, algorithm and curve (clones).
EcdsaKeyObj ecdsaKeyObjectCopy(const EcdsaKeyObj& from);
EcdsaPubObj ecdsaPubObjectNew(SessObj session, CK_OBJECT_HANDLE handle);

}  // namespace tveng
