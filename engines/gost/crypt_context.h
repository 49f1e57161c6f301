// The engine's one tv_crypt context (made on first use with OpenSSL's random generator, freed when
// the engine is destroyed) and owning handles of tv_crypt objects. Every GOST computation of the
// engine goes through these.
#pragma once

#include <memory>

#include "gost_err.h"
#include "tv_crypt.h"

tv_crypt_ctx* gost_crypt_ctx();
// Frees the context; the next use makes a new one. Called by engine destroy, when nothing of the
// engine is in use any more.
void gost_crypt_ctx_free();

// The GOST reason for a tv_crypt result code: memory, randomness, else `fallback`.
int gost_crypt_reason(int rc, int fallback);
#define GOST_CRYPT_ERR(rc, fallback) GOSTerr(0, gost_crypt_reason((rc), (fallback)))

namespace gost_crypt {

// Cipher objects are wiped before they are freed (tv_crypt's free does not wipe).
struct CipherDeleter {
    void operator()(tv_crypt_cipher* cipher) const {
        tv_crypt_cipher_reset(cipher);
        tv_crypt_cipher_free(cipher);
    }
};
struct EcKeyDeleter {
    void operator()(tv_crypt_ec_key* key) const { tv_crypt_ec_key_free(key); }
};
using CipherPtr = std::unique_ptr<tv_crypt_cipher, CipherDeleter>;
using EcKeyPtr = std::unique_ptr<tv_crypt_ec_key, EcKeyDeleter>;

// A new cipher object of a tv_crypt algorithm, or null; `rc` gets the result code.
CipherPtr newCipher(int algorithm, int* rc);
// Copies a cipher object in the middle of its work into *copy (a null source gives null); false
// with a GOST error raised when it cannot.
bool dupCipher(const CipherPtr& source, CipherPtr* copy);

}  // namespace gost_crypt
