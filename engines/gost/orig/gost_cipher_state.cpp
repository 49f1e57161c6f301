// The state behind the engine's cipher contexts: key, IV, and the tv_crypt cipher made from them.
#include "gost_cipher_state.h"

#include <cstring>

#include "gost_err.h"

namespace gost_cipher {

namespace {

// The context's cipher data is a single State pointer, which this returns by reference so callers
// can set or clear it.
State*& slotOf(EVP_CIPHER_CTX* ctx) {
    return *static_cast<State**>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

// ECB and CBC handle only whole blocks: with 8-byte blocks, 20 bytes become 16. Other modes take
// the full length.
size_t wholeBlocks(int mode, size_t length, size_t blockSize) {
    if (mode == TV_CRYPT_MODE_ECB || mode == TV_CRYPT_MODE_CBC) {
        return length - length % blockSize;
    }
    return length;
}

// Builds a fresh cipher from the 32-byte key, the context's current IV and direction, and the
// setup's algorithm, mode and key change. It is stored in the state only when initialisation
// succeeds, so a failure leaves the state without a cipher.
int prepare(EVP_CIPHER_CTX* ctx, State& state, const Setup& setup) {
    if (state.key.size() != 32) {
        GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
        return 0;
    }
    int rc = TV_CRYPT_OK;
    gost_crypt::CipherPtr cipher = gost_crypt::newCipher(setup.algorithm, &rc);
    if (!cipher) {
        GOST_CRYPT_ERR(rc, GOST_R_INVALID_CIPHER_PARAMS);
        return 0;
    }
    tv_crypt_mode_params params{};
    params.mode = setup.mode;
    params.key_change = setup.keyChange;
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (ivLength > 0) {
        params.iv = EVP_CIPHER_CTX_iv(ctx);
        params.iv_length = static_cast<size_t>(ivLength);
    }
    rc = EVP_CIPHER_CTX_is_encrypting(ctx) != 0
             ? tv_crypt_cipher_encrypt_init(cipher.get(), state.key.data(), state.key.size(),
                                            &params)
             : tv_crypt_cipher_decrypt_init(cipher.get(), state.key.data(), state.key.size(),
                                            &params);
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_INVALID_CIPHER_PARAMS);
        return 0;
    }
    state.cipher = std::move(cipher);
    return 1;
}

}  // namespace

State* stateOf(EVP_CIPHER_CTX* ctx) {
    return slotOf(ctx);
}

// Allocates the State the first time it is needed. release deletes it.
State& ensureState(EVP_CIPHER_CTX* ctx) {
    State*& slot = slotOf(ctx);
    if (slot == nullptr) {
        slot = new State();
    }
    return *slot;
}

// Dropping the cipher makes the next process call build a new one from the updated key and IV. A
// null key or IV keeps the previous one. The IV goes into both the original and the working IV of
// the context.
void takeKeyAndIv(EVP_CIPHER_CTX* ctx, State& state, const unsigned char* key,
                  const unsigned char* iv) {
    state.cipher.reset();
    if (key != nullptr) {
        const int keyLength = EVP_CIPHER_CTX_get_key_length(ctx);
        state.key.assign(key, key + (keyLength > 0 ? keyLength : 0));
    }
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (iv != nullptr && ivLength > 0) {
        std::memcpy(const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx)), iv,
                    static_cast<size_t>(ivLength));
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), iv, static_cast<size_t>(ivLength));
    }
}

int process(EVP_CIPHER_CTX* ctx, State& state, const Setup& setup, unsigned char* out,
            const unsigned char* in, size_t length) {
    // The cipher is built lazily on first use after each key or IV change.
    if (!state.cipher && prepare(ctx, state, setup) != 1) {
        return 0;
    }
    const int blockSize = EVP_CIPHER_CTX_get_block_size(ctx);
    length = wholeBlocks(setup.mode, length, blockSize > 0 ? static_cast<size_t>(blockSize) : 1);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    int rc;
    // Identical buffers use the in-place calls.
    if (in == out) {
        rc = encrypting ? tv_crypt_cipher_encrypt_inplace(state.cipher.get(), out, length)
                        : tv_crypt_cipher_decrypt_inplace(state.cipher.get(), out, length);
    } else {
        rc = encrypting ? tv_crypt_cipher_encrypt(state.cipher.get(), in, out, length)
                        : tv_crypt_cipher_decrypt(state.cipher.get(), in, out, length);
    }
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

void release(EVP_CIPHER_CTX* ctx) {
    if (EVP_CIPHER_CTX_get_cipher_data(ctx) == nullptr) {
        return;
    }
    State*& slot = slotOf(ctx);
    delete slot;
    slot = nullptr;
}

// Gives the destination its own State, copying the key and parameter fields and duplicating the
// cipher. If the duplication fails, the partial copy is freed and the destination stays without a
// state.
int copyTo(EVP_CIPHER_CTX* from, EVP_CIPHER_CTX* to) {
    State*& target = slotOf(to);
    target = nullptr;  // the byte copy must not share the source's state
    const State* source = slotOf(from);
    if (source == nullptr) {
        return 1;
    }
    auto copy = std::make_unique<State>();
    copy->key = source->key;
    copy->paramNid = source->paramNid;
    copy->sbox = source->sbox;
    copy->keyMeshing = source->keyMeshing;
    copy->paramsChosen = source->paramsChosen;
    if (!gost_crypt::dupCipher(source->cipher, &copy->cipher)) {
        return 0;
    }
    target = copy.release();
    return 1;
}

}  // namespace gost_cipher
