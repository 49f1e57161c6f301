// What one EVP_CIPHER_CTX of the engine's ciphers holds: the key (wiped when dropped), the GOST
// 28147-89 parameter choice, and from the first data on a tv_crypt cipher built from them. Every
// init drops that cipher, so a new key or IV alone starts a new message. Used by the GOST
// 28147-89 and Kuznyechik ciphers; tv_crypt does all the computing.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "crypt_context.h"
#include "tv/secure_bytes.h"

namespace gost_cipher {

struct State {
    tv::SecureBytes key;  // empty until a key is given
    gost_crypt::CipherPtr cipher;
    // GOST 28147-89 only.
    int paramNid = 0;
    int sbox = 0;
    int keyMeshing = 0;
    bool paramsChosen = false;
};

// How the cipher of a context is built at its first data.
struct Setup {
    int algorithm;
    int mode;
    int keyChange;
};

// The context's state, or null before its first init. The cipher data holds one State pointer.
State* stateOf(EVP_CIPHER_CTX* ctx);
// The context's state, made on first use.
State& ensureState(EVP_CIPHER_CTX* ctx);
// Init: drops the prepared cipher, keeps a given key, and copies a given IV into the context's
// starting and current IV.
void takeKeyAndIv(EVP_CIPHER_CTX* ctx, State& state, const unsigned char* key,
                  const unsigned char* iv);
// Runs the data through the context's cipher, building it from the key and the context's current
// IV first. ECB and CBC take whole blocks only (a tail is left unprocessed). 1 or 0.
int process(EVP_CIPHER_CTX* ctx, State& state, const Setup& setup, unsigned char* out,
            const unsigned char* in, size_t length);
// Cleanup: wipes and frees the state.
void release(EVP_CIPHER_CTX* ctx);
// EVP_CTRL_COPY: the copy of `from` (whose cipher data was copied byte for byte) gets its own
// state.
int copyTo(EVP_CIPHER_CTX* from, EVP_CIPHER_CTX* to);

}  // namespace gost_cipher
