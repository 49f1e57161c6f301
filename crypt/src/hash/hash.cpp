// tv_crypt hash objects: one object over the GOST R 34.11-94 and Streebog cores.
#include "hash.h"

#include <cstring>
#include <new>

#include "../context.h"
#include "gost94.h"
#include "streebog.h"

namespace tv_crypt {

namespace {

// Only the TEST type selects the test S-box tables; any other type, CryptoPro included, gets the
// CryptoPro tables.
void gost94Init(void* state, int type) {
    gost94::init(static_cast<gost94::State*>(state), type == TV_CRYPT_HASH_GOSTR3411_94_TEST
                                                         ? gost94::testTables()
                                                         : gost94::cryptoProTables());
}
void gost94Update(void* state, const uint8_t* data, size_t length) {
    gost94::update(static_cast<gost94::State*>(state), data, length);
}
void gost94Final(void* state, uint8_t* out) {
    gost94::final(static_cast<gost94::State*>(state), out);
}

void streebogInit(void* state, int type) {
    // The flag is true only for Streebog-512; every other type initialises the 256-bit variant.
    streebog::init(static_cast<streebog::State*>(state), type == TV_CRYPT_HASH_STREEBOG_512);
}
void streebogUpdate(void* state, const uint8_t* data, size_t length) {
    streebog::update(static_cast<streebog::State*>(state), data, length);
}
void streebogFinal(void* state, uint8_t* out) {
    streebog::final(static_cast<streebog::State*>(state), out);
}

bool isGost94(int type) {
    return type == TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO || type == TV_CRYPT_HASH_GOSTR3411_94_TEST;
}

bool knownType(int type) {
    // Types form the contiguous range 0..GOSTR3411_94_TEST. describe treats any type in that range
    // that is not one of the two 34.11-94 types as Streebog.
    return type >= 0 && type <= TV_CRYPT_HASH_GOSTR3411_94_TEST;
}

// Fills the object's routines and sizes for a known type.
void describe(tv_crypt_hash* hash, int type) {
    hash->type = type;
    if (isGost94(type)) {
        hash->init = gost94Init;
        hash->update = gost94Update;
        hash->final = gost94Final;
        hash->stateSize = sizeof(gost94::State);
    } else {
        hash->init = streebogInit;
        hash->update = streebogUpdate;
        hash->final = streebogFinal;
        hash->stateSize = sizeof(streebog::State);
    }
    hash->outSize = hashDigestSize(type);
}

// Allocates an object and its state; 0 or 6.
int allocate(tv_crypt_ctx* ctx, int type, tv_crypt_hash** out) {
    auto* hash = static_cast<tv_crypt_hash*>(ctxAlloc(ctx, sizeof(tv_crypt_hash)));
    if (hash == nullptr) {
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    // Zeroing leaves initialised false, so update and final refuse the object until
    // tv_crypt_hash_init runs.
    std::memset(hash, 0, sizeof *hash);
    hash->ctx = ctx;
    describe(hash, type);
    hash->state = ctxAlloc(ctx, hash->stateSize);
    if (hash->state == nullptr) {
        // If the state allocation fails, the object is freed again and *out is not written.
        ctxFree(ctx, hash);
        return TV_CRYPT_ERR_NO_MEMORY;
    }
    std::memset(hash->state, 0, hash->stateSize);
    *out = hash;
    return TV_CRYPT_OK;
}

// The size query and short-buffer checks shared by every final; 0 to go on.
int checkOutput(size_t size, const uint8_t* out, size_t* length, bool* sizeOnly) {
    *sizeOnly = false;
    // A null out is a size query: *length gets the digest size, and sizeOnly tells the caller to
    // return success before hashing.
    if (out == nullptr) {
        *length = size;
        *sizeOnly = true;
        return TV_CRYPT_OK;
    }
    if (*length < size) {
        *length = size;
        return TV_CRYPT_ERR_INVALID_LENGTH;
    }
    return TV_CRYPT_OK;
}

}  // namespace

size_t hashDigestSize(int type) {
    if (!knownType(type)) {
        return 0;
    }
    // Unknown types give 0. Streebog-512 is the only 64-byte digest; every other known type gives
    // 32.
    return type == TV_CRYPT_HASH_STREEBOG_512 ? 64 : 32;
}

size_t hashBlockSize(int type) {
    if (!knownType(type)) {
        return 0;
    }
    return isGost94(type) ? gost94::kBlockSize : streebog::kBlockSize;
}

int hashOneShot(int selector, const uint8_t* data, size_t length, uint8_t* out, size_t* outLength) {
    if (outLength == nullptr || (data == nullptr && length != 0)) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!knownType(selector)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    bool sizeOnly = false;
    const int rc = checkOutput(hashDigestSize(selector), out, outLength, &sizeOnly);
    if (rc != TV_CRYPT_OK || sizeOnly) {
        return rc;
    }
    // The state lives on the stack and is wiped after use, so a one-shot needs no allocation or
    // context.
    if (isGost94(selector)) {
        gost94::State state;
        gost94Init(&state, selector);
        gost94::update(&state, data, length);
        gost94::final(&state, out);
        wipe(&state, sizeof state);
    } else {
        streebog::State state;
        streebogInit(&state, selector);
        streebog::update(&state, data, length);
        streebog::final(&state, out);
        wipe(&state, sizeof state);
    }
    *outLength = hashDigestSize(selector);
    return TV_CRYPT_OK;
}

}  // namespace tv_crypt

using namespace tv_crypt;

extern "C" int tv_crypt_hash_new(tv_crypt_ctx* ctx, int type, tv_crypt_hash** out) {
    if (ctx == nullptr || out == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    if (!knownType(type)) {
        return TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM;
    }
    return allocate(ctx, type, out);
}

extern "C" int tv_crypt_hash_dup(const tv_crypt_hash* source, tv_crypt_hash** out) {
    // The copy takes its context and type from source, and *out == source is rejected. It carries
    // the same partial block and initialised flag, so both objects continue independently from the
    // same point.
    if (source == nullptr || out == nullptr || *out == source) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    tv_crypt_hash* copy = nullptr;
    const int rc = allocate(source->ctx, source->type, &copy);
    if (rc != TV_CRYPT_OK) {
        return rc;
    }
    std::memcpy(copy->state, source->state, source->stateSize);
    copy->initialised = source->initialised;
    *out = copy;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_hash_free(tv_crypt_hash* hash) {
    if (hash == nullptr) {
        return;
    }
    // ctx is read before the object is wiped, because the wipe would clear the pointer needed to
    // free it. The state is wiped and freed while hash->state is still readable.
    tv_crypt_ctx* ctx = hash->ctx;
    wipe(hash->state, hash->stateSize);
    ctxFree(ctx, hash->state);
    wipe(hash, sizeof *hash);
    ctxFree(ctx, hash);
}

extern "C" int tv_crypt_hash_init(tv_crypt_hash* hash) {
    if (hash == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    // Calling init again restarts the state and discards any absorbed input.
    hash->init(hash->state, hash->type);
    hash->initialised = true;
    return TV_CRYPT_OK;
}

extern "C" void tv_crypt_hash_update(tv_crypt_hash* hash, const uint8_t* data, size_t length) {
    // Null data, zero length or an uninitialised object make this a silent no-op, since there is
    // no return code to report them.
    if (hash == nullptr || data == nullptr || length == 0 || !hash->initialised) {
        return;
    }
    hash->update(hash->state, data, length);
}

extern "C" int tv_crypt_hash_final(tv_crypt_hash* hash, uint8_t* out, size_t* length) {
    if (hash == nullptr || length == nullptr) {
        return TV_CRYPT_ERR_INVALID_ARGUMENT;
    }
    bool sizeOnly = false;
    // The size check runs before the initialised check, so a size query works on an object that
    // was never initialised.
    const int rc = checkOutput(hash->outSize, out, length, &sizeOnly);
    if (rc != TV_CRYPT_OK || sizeOnly) {
        return rc;
    }
    // A wiped state would give a wrong digest (and the 34.11-94 core has no tables).
    if (!hash->initialised) {
        return TV_CRYPT_ERR_NOT_INITIALIZED;
    }
    hash->final(hash->state, out);
    // After final the state is wiped and initialised is cleared. The object needs
    // tv_crypt_hash_init again before further updates count.
    wipe(hash->state, hash->stateSize);
    hash->initialised = false;
    *length = hash->outSize;
    return TV_CRYPT_OK;
}
