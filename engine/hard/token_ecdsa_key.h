// The token ECDSA key: an engine key on an EC_KEY (made with the engine's EC_KEY method) whose
// ECDSA signing and ECDH run on the token through the ECDSA dealer. Used by the key-pair wrap.
#pragma once

#include <openssl/ec.h>
#include <p11-kit/pkcs11.h>

#include "p11/session.h"

namespace tveng {

// Reads the key objects, gives the EC_KEY the token's curve and public point (and an empty
// private scalar, so that OpenSSL offers private operations) and attaches a token ECDSA key.
// Private key handle 0 is kept as it is: private operations then fail on the token. 1, or 0 with
// nothing attached.
int tokenEcdsaKeyAttach(EC_KEY* ec, SessObj session, CK_OBJECT_HANDLE privateKey,
                        CK_OBJECT_HANDLE publicKey);

}  // namespace tveng
