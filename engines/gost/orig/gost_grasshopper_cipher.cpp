// Kuznyechik ciphers for OpenSSL: ECB, CBC, CFB-128, OFB and CTR as GOST R 34.13-2015 defines them
// (the keystream continues across calls); EVP glue over tv_crypt.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <initializer_list>

#include "gost-common/gost_asn1.h"
#include "gost_cipher_state.h"
#include "gost_ciphers.h"
#include "gost_err.h"

namespace {

// EVP_CIPH_ALWAYS_CALL_INIT (set in makeCipher) makes OpenSSL call this on every init, whatever
// key and IV pointers it passes. ensureState creates or fetches the per-context state before the
// key and IV are handed to it.
int init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    return gost_guard(0, [&] {
        gost_cipher::takeKeyAndIv(ctx, gost_cipher::ensureState(ctx), key, iv);
        return 1;
    });
}

// One instantiation per tv_crypt mode. Each EVP_CIPHER built below thus gets its own do_cipher
// pointer with the mode fixed at compile time.
template <int Mode>
int doCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    return gost_guard(0, [&] {
        gost_cipher::State* state = gost_cipher::stateOf(ctx);
        // A context whose state was never made is refused rather than processed.
        if (state == nullptr) {
            GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
            return 0;
        }
        // Kuznyechik runs here with no key change between blocks, unlike the setups that pass a
        // key-change mode.
        const gost_cipher::Setup setup{TV_CRYPT_CIPHER_KUZNYECHIK, Mode, TV_CRYPT_KEY_CHANGE_NONE};
        return gost_cipher::process(ctx, *state, setup, out, in, length);
    });
}

int cleanup(EVP_CIPHER_CTX* ctx) {
    gost_guard_void([&] { gost_cipher::release(ctx); });
    return 1;
}

// Writes an empty DER SEQUENCE (constructed SEQUENCE tag, then length 0) as the algorithm
// parameters, the one form getAsn1Params accepts. The two-byte buffer passes to sequence through
// ASN1_STRING_set0, and sequence passes to params through ASN1_TYPE_set.
int setAsn1Params(EVP_CIPHER_CTX*, ASN1_TYPE* params) {
    ASN1_STRING* sequence = ASN1_STRING_new();
    unsigned char* empty = static_cast<unsigned char*>(OPENSSL_malloc(2));
    if (sequence == nullptr || empty == nullptr) {
        ASN1_STRING_free(sequence);
        OPENSSL_free(empty);
        return 0;
    }
    empty[0] = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
    empty[1] = 0;
    ASN1_STRING_set0(sequence, empty, 2);
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, sequence);
    return 1;
}

// The parameters are an empty sequence; none at all, or another type, is refused.
int getAsn1Params(EVP_CIPHER_CTX*, ASN1_TYPE* params) {
    if (params == nullptr || ASN1_TYPE_get(params) != V_ASN1_SEQUENCE) {
        GOSTerr(0, GOST_R_INVALID_CIPHER_PARAMS);
        return -1;
    }
    return 1;
}

int control(EVP_CIPHER_CTX* ctx, int type, int, void* ptr) {
    // EVP_CIPH_CUSTOM_COPY is set in makeCipher, so OpenSSL calls this control after copying a
    // context; copyTo then handles the destination's state pointer.
    if (type == EVP_CTRL_COPY) {
        return gost_guard(
            0, [&] { return gost_cipher::copyTo(ctx, static_cast<EVP_CIPHER_CTX*>(ptr)); });
    }
    // Fills ptr with the context's key length of random bytes from the private RNG, 32 bytes as
    // makeCipher declares. Any other control is refused with -1.
    if (type == EVP_CTRL_RAND_KEY) {
        if (RAND_priv_bytes(static_cast<unsigned char*>(ptr), EVP_CIPHER_CTX_get_key_length(ctx)) <=
            0) {
            GOSTerr(0, GOST_R_RNG_ERROR);
            return -1;
        }
        return 1;
    }
    GOSTerr(0, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
    return -1;
}

EVP_CIPHER* makeCipher(int nid, int blockSize, int ivLength, unsigned long flags,
                       int (*doCipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*,
                                       size_t)) {
    // Declares a 32-byte key. The implementation context holds only a State pointer; the state
    // itself comes from ensureState and goes to gost_cipher::release in cleanup.
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, blockSize, 32);
    if (cipher == nullptr || !EVP_CIPHER_meth_set_iv_length(cipher, ivLength) ||
        !EVP_CIPHER_meth_set_flags(
            cipher, flags | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY | EVP_CIPH_CUSTOM_COPY) ||
        !EVP_CIPHER_meth_set_init(cipher, init) ||
        !EVP_CIPHER_meth_set_do_cipher(cipher, doCipher) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, cleanup) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(gost_cipher::State*)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, setAsn1Params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, getAsn1Params) ||
        !EVP_CIPHER_meth_set_ctrl(cipher, control)) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

// Lazily built methods, indexed 0 to 4 in the order ECB, CBC, CFB, OFB, CTR used by the accessors
// below.
EVP_CIPHER* g_ciphers[5] = {};

const EVP_CIPHER* cached(int index, int nid, int blockSize, int ivLength, unsigned long flags,
                         int (*doCipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*,
                                         size_t)) {
    if (g_ciphers[index] == nullptr) {
        g_ciphers[index] = makeCipher(nid, blockSize, ivLength, flags, doCipher);
    }
    return g_ciphers[index];
}

// Stream modes: no padding, and EVP_CIPH_CUSTOM_IV is set so the IV is handled by this cipher's
// code.
constexpr unsigned long kStream = EVP_CIPH_NO_PADDING | EVP_CIPH_CUSTOM_IV;

}  // namespace

const EVP_CIPHER* cipher_kuznyechik_ecb() {
    return cached(0, NID_grasshopper_ecb, 16, 0, EVP_CIPH_ECB_MODE, doCipher<TV_CRYPT_MODE_ECB>);
}
const EVP_CIPHER* cipher_kuznyechik_cbc() {
    return cached(1, NID_grasshopper_cbc, 16, 16, EVP_CIPH_CBC_MODE | EVP_CIPH_CUSTOM_IV,
                  doCipher<TV_CRYPT_MODE_CBC>);
}
const EVP_CIPHER* cipher_kuznyechik_cfb() {
    // CFB, OFB and CTR declare block size 1, so EVP hands over any length rather than whole
    // 16-byte blocks.
    return cached(2, NID_grasshopper_cfb, 1, 16, EVP_CIPH_CFB_MODE | kStream,
                  doCipher<TV_CRYPT_MODE_CFB>);
}
const EVP_CIPHER* cipher_kuznyechik_ofb() {
    return cached(3, NID_grasshopper_ofb, 1, 16, EVP_CIPH_OFB_MODE | kStream,
                  doCipher<TV_CRYPT_MODE_OFB>);
}
const EVP_CIPHER* cipher_kuznyechik_ctr() {
    // CTR takes an 8-byte IV, half a Kuznyechik block, while CBC, CFB and OFB take 16.
    return cached(4, NID_grasshopper_ctr, 1, 8, EVP_CIPH_CTR_MODE | kStream,
                  doCipher<TV_CRYPT_MODE_CTR>);
}

// Each slot is freed and reset to null, so a later accessor call builds a fresh method.
void cipher_kuznyechik_free() {
    for (EVP_CIPHER*& cipher : g_ciphers) {
        EVP_CIPHER_meth_free(cipher);
        cipher = nullptr;
    }
}
