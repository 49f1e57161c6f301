// The ECDSA dealer: runs a token EC key's ECDSA signing (raw r || s) under the session lock and
// its ECDH derivation. Used by the token ECDSA key.
#pragma once

#include <cstddef>

#include "p11/ecdsa_key_object.h"
#include "p11/session.h"
#include "p11/token_object.h"

namespace tveng {

struct EcdsaDealerObj;
// Slots: 0 free, 1 sign (CKM_ECDSA over the digest; NULL output asks for the length), 2 derive
// (ECDH with the peer's uncompressed point; the shared secret as a secret key object, or the
// null object).
struct EcdsaDealerOps {
    void (*free)(EcdsaDealerObj*);
    int (*sign)(EcdsaDealerObj*, const EcdsaKeyObj* key, const unsigned char* in, size_t inLength,
                unsigned char* out, size_t* outLength);
    SecretObj (*derive)(EcdsaDealerObj*, const unsigned char* peer, size_t peerLength,
                        const EcdsaKeyObj* key);
};
struct EcdsaDealerObj {
    const EcdsaDealerOps* ops;
    tv_eng_p11_session* inst;
};

EcdsaDealerObj ecdsaDealerNull();
// A dealer with its own reference on the session, or the null dealer.
EcdsaDealerObj ecdsaDealerNew(SessObj session);
// A dealer on another dealer's session (for clones).
EcdsaDealerObj ecdsaDealerOnSessionOf(const EcdsaDealerObj& other);

}  // namespace tveng
