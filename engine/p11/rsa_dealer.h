// The RSA dealer: runs a token RSA key's signing and decryption (PKCS#1 v1.5, raw, OAEP, PSS)
// under the session lock. Used by the token RSA key.
#pragma once

#include <cstddef>

#include "p11/rsa_key_object.h"
#include "p11/session.h"
#include "util/rsa_method.h"

namespace tveng {

struct RsaDealerObj;
// Slots: 0 free, 1 sign, 2 decrypt. Both take the private key object, the input, the output (NULL
// asks for the length) with its length in/out, and OpenSSL's padding with its PKCS#11 parameters.
struct RsaDealerOps {
    void (*free)(RsaDealerObj*);
    int (*sign)(RsaDealerObj*, const RsaKeyObj* key, const unsigned char* in, size_t inLength,
                unsigned char* out, size_t* outLength, const RsaPaddingRecord* padding);
    int (*decrypt)(RsaDealerObj*, const RsaKeyObj* key, const unsigned char* in, size_t inLength,
                   unsigned char* out, size_t* outLength, const RsaPaddingRecord* padding);
};
struct RsaDealerObj {
    const RsaDealerOps* ops;
    tv_eng_p11_session* inst;
};

RsaDealerObj rsaDealerNull();
// A dealer with its own reference on the session, or the null dealer.
RsaDealerObj rsaDealerNew(SessObj session);

}  // namespace tveng
