// The GOST dealer: runs a token GOST key's signing, VKO and KEG derivation, and the token's random
// generator and GOST digests, each sequence under the session lock. Used by the token GOST key,
// the token digester and the engine's random source.
#pragma once

#include <cstddef>

#include "p11/gost_key_object.h"
#include "p11/session.h"
#include "p11/token_object.h"

namespace tveng {

struct GostDealerObj;
// Slots: 0 free, 1 clone (a dealer on the same session), 2 generate_random, 3 sign, 4 derive_keg,
// 5 derive_vko, 6 digest (output room in, digest length out). Derivations take the peer's public
// key as the token expects it (x || y little-endian) and the UKM, and give the derived key as a
// secret key object (the null object on failure).
struct GostDealerOps {
    void (*free)(GostDealerObj*);
    GostDealerObj (*clone)(const GostDealerObj*);
    int (*generate_random)(GostDealerObj*, unsigned char* out, size_t length);
    int (*sign)(GostDealerObj*, const GostKeyObj* key, const unsigned char* in, size_t inLength,
                unsigned char* out, size_t* outLength);
    SecretObj (*derive_keg)(GostDealerObj*, const GostKeyObj* key, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength);
    SecretObj (*derive_vko)(GostDealerObj*, const GostKeyObj* key, const unsigned char* peer,
                            size_t peerLength, const unsigned char* ukm, size_t ukmLength);
    int (*digest)(GostDealerObj*, int digestNid, const unsigned char* in, size_t length,
                  unsigned char* out, size_t* outLength);
};
struct GostDealerObj {
    const GostDealerOps* ops;
    tv_eng_p11_session* inst;
};

GostDealerObj gostDealerNull();
// A dealer with its own reference on the session, or the null dealer.
GostDealerObj gostDealerNew(SessObj session);

}  // namespace tveng
