// Standalone mode's key loading and random source: the token and key objects named by a
// "pkcs11:" URI, a session of the engine's own, the PIN (URI, file or prompt) and the key pair
// wrapped as an EVP_PKEY. Used by the engine's key loaders and the "rand_token" command.
#pragma once

#include <openssl/engine.h>
#include <openssl/ui.h>

namespace tveng {

// ENGINE_load_private_key / ENGINE_load_public_key: the key pair the URI names (a public key
// never logs in), or NULL.
EVP_PKEY* loadPrivateKey(ENGINE* e, const char* uri, UI_METHOD* ui, void* callbackData);
EVP_PKEY* loadPublicKey(ENGINE* e, const char* uri, UI_METHOD* ui, void* callbackData);
// A session on the first token the URI's token attributes select becomes the random source.
int tv_eng_standalone_set_rand_token(const char* uri);

}  // namespace tveng
