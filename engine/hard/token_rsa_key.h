// The token RSA key: an engine key on an RSA (made with the engine's RSA method) whose public
// parts come from the token and whose signing and decryption run there through the RSA dealer.
// Used by the key-pair wrap.
#pragma once

#include <openssl/rsa.h>
#include <p11-kit/pkcs11.h>

#include "p11/session.h"

namespace tveng {

// Reads the public key object, sets the RSA's n and e and attaches a token RSA key; private key
// handle 0 makes a public-only key. 1, or 0 with nothing attached.
int tokenRsaKeyAttach(RSA* rsa, SessObj session, CK_OBJECT_HANDLE privateKey,
                      CK_OBJECT_HANDLE publicKey);

}  // namespace tveng
