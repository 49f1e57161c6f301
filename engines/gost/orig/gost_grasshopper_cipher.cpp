// Kuznyechik ciphers for OpenSSL over tv_crypt's block transform: ECB, CBC, CFB-128, and OFB and
// CTR as GOST R 34.13-2015 defines them (keystream continues across calls).
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>

#include "block.h"
#include "gost_asn1.h"
#include "gost_ciphers.h"
#include "gost_err.h"

namespace {

struct KuzCtx {
    tv_crypt::block::KuzKey key;
    unsigned char keystream[16];
};

KuzCtx* stateOf(EVP_CIPHER_CTX* ctx) {
    return static_cast<KuzCtx*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

int init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    KuzCtx* c = stateOf(ctx);
    if (key != nullptr) {
        tv_crypt::block::kuzSetKey(&c->key, key);
    }
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
    if (iv != nullptr && ivLength > 0) {
        std::memcpy(const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx)), iv, static_cast<size_t>(ivLength));
        unsigned char* working = EVP_CIPHER_CTX_iv_noconst(ctx);
        std::memset(working, 0, 16);
        std::memcpy(working, iv, static_cast<size_t>(ivLength));  // CTR: IV || zero counter
    }
    OPENSSL_cleanse(c->keystream, sizeof c->keystream);
    EVP_CIPHER_CTX_set_num(ctx, 0);
    return 1;
}

int cipherEcb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    KuzCtx* c = stateOf(ctx);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    for (size_t at = 0; at + 16 <= length; at += 16) {
        if (encrypting) {
            tv_crypt::block::kuzEncrypt(c->key, in + at, out + at);
        } else {
            tv_crypt::block::kuzDecrypt(c->key, in + at, out + at);
        }
    }
    return 1;
}

int cipherCbc(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    KuzCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    for (size_t at = 0; at + 16 <= length; at += 16) {
        unsigned char block[16];
        if (encrypting) {
            for (int b = 0; b < 16; ++b) {
                block[b] = in[at + b] ^ iv[b];
            }
            tv_crypt::block::kuzEncrypt(c->key, block, out + at);
            std::memcpy(iv, out + at, 16);
        } else {
            unsigned char next[16];
            std::memcpy(next, in + at, 16);
            tv_crypt::block::kuzDecrypt(c->key, next, block);
            for (int b = 0; b < 16; ++b) {
                out[at + b] = block[b] ^ iv[b];
            }
            std::memcpy(iv, next, 16);
        }
    }
    return 1;
}

int cipherCfb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    KuzCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    int num = EVP_CIPHER_CTX_get_num(ctx);
    for (size_t i = 0; i < length; ++i) {
        if (num == 0) {
            tv_crypt::block::kuzEncrypt(c->key, iv, c->keystream);
        }
        const unsigned char inByte = in[i];
        out[i] = inByte ^ c->keystream[num];
        iv[num] = encrypting ? out[i] : inByte;
        num = (num + 1) % 16;
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

int cipherOfb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    KuzCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    int num = EVP_CIPHER_CTX_get_num(ctx);
    for (size_t i = 0; i < length; ++i) {
        if (num == 0) {
            tv_crypt::block::kuzEncrypt(c->key, iv, c->keystream);
            std::memcpy(iv, c->keystream, 16);
        }
        out[i] = in[i] ^ c->keystream[num];
        num = (num + 1) % 16;
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

void incrementCounter(unsigned char counter[16]) {
    for (int b = 15; b >= 0; --b) {
        if (++counter[b] != 0) {
            break;
        }
    }
}

int cipherCtr(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    KuzCtx* c = stateOf(ctx);
    unsigned char* counter = EVP_CIPHER_CTX_iv_noconst(ctx);
    int num = EVP_CIPHER_CTX_get_num(ctx);
    for (size_t i = 0; i < length; ++i) {
        if (num == 0) {
            tv_crypt::block::kuzEncrypt(c->key, counter, c->keystream);
            incrementCounter(counter);
        }
        out[i] = in[i] ^ c->keystream[num];
        num = (num + 1) % 16;
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

int cleanup(EVP_CIPHER_CTX* ctx) {
    KuzCtx* c = stateOf(ctx);
    if (c != nullptr) {
        OPENSSL_cleanse(c, sizeof *c);
    }
    return 1;
}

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

int getAsn1Params(EVP_CIPHER_CTX*, ASN1_TYPE* params) {
    return ASN1_TYPE_get(params) == V_ASN1_SEQUENCE ? 1 : -1;
}

int control(EVP_CIPHER_CTX* ctx, int type, int, void* ptr) {
    if (type == EVP_CTRL_RAND_KEY) {
        if (RAND_priv_bytes(static_cast<unsigned char*>(ptr), EVP_CIPHER_CTX_get_key_length(ctx)) <= 0) {
            GOSTerr(0, GOST_R_RNG_ERROR);
            return -1;
        }
        return 1;
    }
    GOSTerr(0, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
    return -1;
}

EVP_CIPHER* makeCipher(int nid, int blockSize, int ivLength, unsigned long flags,
                       int (*doCipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t)) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, blockSize, 32);
    if (cipher == nullptr || !EVP_CIPHER_meth_set_iv_length(cipher, ivLength) ||
        !EVP_CIPHER_meth_set_flags(cipher, flags | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY) ||
        !EVP_CIPHER_meth_set_init(cipher, init) || !EVP_CIPHER_meth_set_do_cipher(cipher, doCipher) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, cleanup) || !EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(KuzCtx)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, setAsn1Params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, getAsn1Params) || !EVP_CIPHER_meth_set_ctrl(cipher, control)) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

EVP_CIPHER* g_ciphers[5] = {};

const EVP_CIPHER* cached(int index, int nid, int blockSize, int ivLength, unsigned long flags,
                         int (*doCipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t)) {
    if (g_ciphers[index] == nullptr) {
        g_ciphers[index] = makeCipher(nid, blockSize, ivLength, flags, doCipher);
    }
    return g_ciphers[index];
}

constexpr unsigned long kStream = EVP_CIPH_NO_PADDING | EVP_CIPH_CUSTOM_IV;

}  // namespace

const EVP_CIPHER* cipher_kuznyechik_ecb() {
    return cached(0, NID_grasshopper_ecb, 16, 0, EVP_CIPH_ECB_MODE, cipherEcb);
}
const EVP_CIPHER* cipher_kuznyechik_cbc() {
    return cached(1, NID_grasshopper_cbc, 16, 16, EVP_CIPH_CBC_MODE | EVP_CIPH_CUSTOM_IV, cipherCbc);
}
const EVP_CIPHER* cipher_kuznyechik_cfb() {
    return cached(2, NID_grasshopper_cfb, 1, 16, EVP_CIPH_CFB_MODE | kStream, cipherCfb);
}
const EVP_CIPHER* cipher_kuznyechik_ofb() {
    return cached(3, NID_grasshopper_ofb, 1, 16, EVP_CIPH_OFB_MODE | kStream, cipherOfb);
}
const EVP_CIPHER* cipher_kuznyechik_ctr() {
    return cached(4, NID_grasshopper_ctr, 1, 8, EVP_CIPH_CTR_MODE | kStream, cipherCtr);
}

void cipher_kuznyechik_free() {
    for (EVP_CIPHER*& cipher : g_ciphers) {
        EVP_CIPHER_meth_free(cipher);
        cipher = nullptr;
    }
}
