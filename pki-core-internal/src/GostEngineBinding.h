// The process context's hold on the plug-ins' GOST engine "tvgost": binding it as OpenSSL's
// default for every method, the two commands the core sends it (token session, hashing mode) and
// the release. The only file of the core on OpenSSL's ENGINE interface.
#pragma once

#include <openssl/types.h>

struct PKCS11_session_ref;

namespace gostengine {

// Loads OpenSSL's built-in engines and "tvgost", initialises it and makes it the default for
// all methods; the engine with one structural and one functional reference. OpensslException
// (nothing held) on failure.
ENGINE* bindDefault();

// Hands the engine a session reference; true when it took it (it frees the one it held).
// False leaves the reference with the caller.
bool setSession(ENGINE* engine, PKCS11_session_ref* session);

// "SET_HASH_TYPE": 1 hashes GOST digests on the token of the last session, 0 in software.
int setHashType(ENGINE* engine, bool hardware);

// Drops the session the engine holds and returns it to software hashing (both outlive the
// context in the engine otherwise), then gives up both references.
void release(ENGINE* engine);

}  // namespace gostengine
