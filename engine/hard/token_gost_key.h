// The token GOST key: a GOST base key (EC_KEY, tv_crypt public key, algorithm) whose signing and
// VKO/KEG derivation run on the token through the GOST dealer; verification and key transport are
// the GOST base operations shared with software keys. Used by the key-pair wrap.
#pragma once

#include <openssl/ec.h>
#include <p11-kit/pkcs11.h>

#include "p11/session.h"

namespace tveng {

// Reads the key objects, gives the EC_KEY (made with the engine's EC_KEY method) the parameter
// set's group and the token's public point, and attaches a token GOST key; private key handle 0
// makes a public-only key. The algorithm NID (811, 979, 980), or 0 with nothing attached.
int tokenGostKeyAttach(EC_KEY* ec, SessObj session, CK_OBJECT_HANDLE privateKey,
                       CK_OBJECT_HANDLE publicKey);

}  // namespace tveng
