// The RSA key object (also the RSA private key object): a token RSA key with its public exponent
// and modulus, read at construction. Used by the token RSA key and the RSA dealer.
#pragma once

#include <openssl/bn.h>

#include "p11/token_object.h"

namespace tveng {

struct RsaKeyInst : TokInst {
    ~RsaKeyInst() {
        BN_free(exponent);
        BN_free(modulus);
    }
    int algorithm = 0;  // 6
    BIGNUM* exponent = nullptr;
    BIGNUM* modulus = nullptr;
};

struct RsaKeyObj;
// Slots 0 to 2 (token object), 3 algorithm, 4 public exponent, 5 modulus.
struct RsaKeyOps : TokSlots<RsaKeyObj> {
    int (*algorithm)(const RsaKeyObj*);
    const BIGNUM* (*public_exponent)(const RsaKeyObj*);
    const BIGNUM* (*modulus)(const RsaKeyObj*);
};
struct RsaKeyObj {
    const RsaKeyOps* ops;
    RsaKeyInst* inst;
};

RsaKeyObj rsaKeyObjectNull();
// Reads CKA_PUBLIC_EXPONENT and CKA_MODULUS of the handle under the session lock; the null object
// on failure.
RsaKeyObj rsaKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle);

}  // namespace tveng
