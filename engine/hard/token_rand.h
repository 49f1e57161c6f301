// The engine's random method over a token: RAND_bytes answered by one token session's
// C_GenerateRandom through a GOST dealer. Made and undone with the engine; the source is set by a
// host (tv_eng_rand_set0_p11_session) or the standalone "rand_token" command, and the method is
// offered to OpenSSL with tv_eng_rand_enable ("enable_rand").
#pragma once

#include <openssl/engine.h>

namespace tveng {

// The rand mutex and no source; 1 or 0. Called by engine create.
int tokenRandInit(ENGINE* e);
// Frees the source and the mutex; 1. Called by engine destroy.
int tokenRandCleanup(ENGINE* e);
// Drops the random source (its session closes if the engine opened it); the method then answers
// session_not_set.
void tokenRandDropSource();
// While there is no source the method raises what `explain` raises (it returns whether it raised
// anything), before session_not_set: why the source asked for could not be had.
void tokenRandExplainMissingSource(bool (*explain)());

}  // namespace tveng
