// GOST 28147-89 ciphers (CFB with meshing, CBC, counter modes) and the 28147-89 MAC digests.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>

#include "engine_ctl.h"
#include "gost89_core.h"
#include "gost_asn1.h"
#include "gost_ciphers.h"
#include "gost_err.h"
#include "gost_mac_key.h"

namespace {

struct Gost89CipherCtx {
    int paramNid;
    unsigned int count;
    int keyMeshing;
    gost_ctx cctx;
    bool paramsChosen;
    unsigned char gamma[8];  // the counter modes' current gamma block
};

// EVP control numbers the engine answers besides OpenSSL's own.
constexpr int kCtrlSetSbox = 0x1e;
constexpr int kCtrlKeyMeshing = 0x20;

Gost89CipherCtx* stateOf(EVP_CIPHER_CTX* ctx) {
    return static_cast<Gost89CipherCtx*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

unsigned char* startIv(EVP_CIPHER_CTX* ctx) {
    return const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx));
}

void chooseParamSet(Gost89CipherCtx* c, const gost_cipher_info* row) {
    c->paramNid = row->nid;
    c->keyMeshing = row->key_meshing;
    c->count = 0;
    gost_init(&c->cctx, row->sbox);
}

void takeKeyAndIv(EVP_CIPHER_CTX* ctx, Gost89CipherCtx* c, const unsigned char* key, const unsigned char* iv) {
    if (key != nullptr) {
        gost_key(&c->cctx, key);
    }
    if (iv != nullptr) {
        const int length = EVP_CIPHER_CTX_get_iv_length(ctx);
        std::memcpy(startIv(ctx), iv, static_cast<size_t>(length));
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), iv, static_cast<size_t>(length));
    }
}

int initDefault(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    Gost89CipherCtx* c = stateOf(ctx);
    if (!c->paramsChosen) {
        const gost_cipher_info* row = get_encryption_params(nullptr);
        if (row == nullptr) {
            return 0;
        }
        chooseParamSet(c, row);
        c->paramsChosen = true;
    }
    takeKeyAndIv(ctx, c, key, iv);
    EVP_CIPHER_CTX_set_num(ctx, 0);
    return 1;
}

int initCounter(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int nid) {
    Gost89CipherCtx* c = stateOf(ctx);
    chooseParamSet(c, gost_cipher_info_by_nid(nid));
    c->keyMeshing = 1;
    c->paramsChosen = true;
    takeKeyAndIv(ctx, c, key, iv);
    EVP_CIPHER_CTX_set_num(ctx, 0);
    return 1;
}

int initCnt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
    (void)enc;
    return initCounter(ctx, key, iv, NID_id_Gost28147_89_CryptoPro_A_ParamSet);
}

int initCnt12(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int enc) {
    (void)enc;
    return initCounter(ctx, key, iv, NID_id_tc26_gost_28147_param_Z);
}

// Meshing before a block; the count is the bytes processed since the last meshing.
void meshBeforeBlock(Gost89CipherCtx* c, unsigned char* iv) {
    if (c->keyMeshing && c->count == 1024) {
        cryptopro_key_meshing(&c->cctx, iv);
    }
}

void countBlock(Gost89CipherCtx* c) {
    c->count = c->count % 1024 + 8;
}

int cipherCfb(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    Gost89CipherCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    unsigned char* gamma = c->gamma;
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    int num = EVP_CIPHER_CTX_get_num(ctx);
    for (size_t i = 0; i < length; ++i) {
        if (num == 0) {
            meshBeforeBlock(c, iv);
            gost_enc_block(&c->cctx, iv, gamma);
            countBlock(c);
        }
        const unsigned char inByte = in[i];
        const unsigned char outByte = inByte ^ gamma[num];
        out[i] = outByte;
        iv[num] = encrypting ? outByte : inByte;  // the feedback is the ciphertext
        num = (num + 1) % 8;
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

int cipherCbc(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    Gost89CipherCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    for (size_t at = 0; at + 8 <= length; at += 8) {
        unsigned char block[8];
        if (encrypting) {
            for (int b = 0; b < 8; ++b) {
                block[b] = in[at + b] ^ iv[b];
            }
            gost_enc_block(&c->cctx, block, out + at);
            std::memcpy(iv, out + at, 8);
        } else {
            unsigned char next[8];
            std::memcpy(next, in + at, 8);
            gost_dec_block(&c->cctx, next, block);
            for (int b = 0; b < 8; ++b) {
                out[at + b] = block[b] ^ iv[b];
            }
            std::memcpy(iv, next, 8);
        }
    }
    return 1;
}

// Next gamma block of the counter mode; the first one starts by encrypting the IV.
void nextGamma(Gost89CipherCtx* c, unsigned char* iv, bool first) {
    meshBeforeBlock(c, iv);
    if (first) {
        unsigned char encrypted[8];
        gost_enc_block(&c->cctx, iv, encrypted);
        std::memcpy(iv, encrypted, 8);
    }
    uint32_t n1 = static_cast<uint32_t>(iv[0]) | static_cast<uint32_t>(iv[1]) << 8 |
                  static_cast<uint32_t>(iv[2]) << 16 | static_cast<uint32_t>(iv[3]) << 24;
    uint32_t n2 = static_cast<uint32_t>(iv[4]) | static_cast<uint32_t>(iv[5]) << 8 |
                  static_cast<uint32_t>(iv[6]) << 16 | static_cast<uint32_t>(iv[7]) << 24;
    n1 += 0x01010101U;
    const uint32_t sum = n2 + 0x01010104U;
    n2 = sum < n2 ? sum + 1 : sum;  // modulo 2^32 - 1
    for (int b = 0; b < 4; ++b) {
        iv[b] = static_cast<unsigned char>(n1 >> (8 * b));
        iv[4 + b] = static_cast<unsigned char>(n2 >> (8 * b));
    }
    gost_enc_block(&c->cctx, iv, c->gamma);
    countBlock(c);
}

int cipherCnt(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    Gost89CipherCtx* c = stateOf(ctx);
    unsigned char* iv = EVP_CIPHER_CTX_iv_noconst(ctx);
    int num = EVP_CIPHER_CTX_get_num(ctx);
    for (size_t i = 0; i < length; ++i) {
        if (num == 0) {
            nextGamma(c, iv, c->count == 0);
        }
        out[i] = in[i] ^ c->gamma[num];
        num = (num + 1) % 8;
    }
    EVP_CIPHER_CTX_set_num(ctx, num);
    return 1;
}

int cleanup(EVP_CIPHER_CTX* ctx) {
    Gost89CipherCtx* c = stateOf(ctx);
    if (c != nullptr) {
        gost_clear(&c->cctx);
        OPENSSL_cleanse(c->gamma, sizeof c->gamma);
    }
    EVP_CIPHER_CTX_set_app_data(ctx, nullptr);
    return 1;
}

int setAsn1Params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    Gost89CipherCtx* c = stateOf(ctx);
    GOST_CIPHER_PARAMS* gcp = GOST_CIPHER_PARAMS_new();
    if (gcp == nullptr) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    unsigned char* der = nullptr;
    int derLen = 0;
    ASN1_STRING* sequence = nullptr;
    const bool ok =
        ASN1_OCTET_STRING_set(gcp->iv, EVP_CIPHER_CTX_iv(ctx), EVP_CIPHER_CTX_get_iv_length(ctx)) &&
        (ASN1_OBJECT_free(gcp->enc_param_set), gcp->enc_param_set = OBJ_nid2obj(c->paramNid), true) &&
        (derLen = i2d_GOST_CIPHER_PARAMS(gcp, &der)) > 0 && (sequence = ASN1_STRING_new()) != nullptr;
    GOST_CIPHER_PARAMS_free(gcp);
    if (!ok) {
        OPENSSL_free(der);
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    ASN1_STRING_set0(sequence, der, derLen);
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, sequence);
    return 1;
}

int getAsn1Params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    if (ASN1_TYPE_get(params) != V_ASN1_SEQUENCE) {
        return -1;
    }
    const unsigned char* cursor = params->value.sequence->data;
    GOST_CIPHER_PARAMS* gcp = d2i_GOST_CIPHER_PARAMS(nullptr, &cursor, params->value.sequence->length);
    if (gcp == nullptr) {
        return -1;
    }
    const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
    int result = 1;
    if (gcp->iv->length != ivLength) {
        GOSTerr(0, GOST_R_INVALID_IV_LENGTH);
        result = -1;
    } else {
        const int nid = OBJ_obj2nid(gcp->enc_param_set);
        const gost_cipher_info* row = nid != NID_undef ? gost_cipher_info_by_nid(nid) : nullptr;
        if (nid == NID_undef) {
            GOSTerr(0, GOST_R_INVALID_CIPHER_PARAM_OID);
            result = -1;
        } else if (row == nullptr) {
            result = -1;
        } else {
            Gost89CipherCtx* c = stateOf(ctx);
            chooseParamSet(c, row);
            c->paramsChosen = true;
            // The key comes later without an IV: the working IV must start from this one too.
            std::memcpy(startIv(ctx), gcp->iv->data, static_cast<size_t>(ivLength));
            std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), gcp->iv->data, static_cast<size_t>(ivLength));
        }
    }
    GOST_CIPHER_PARAMS_free(gcp);
    return result;
}

int pbePrf() {
    const char* digest = get_gost_engine_param(GOST_PARAM_PBE_PARAMS);
    if (digest != nullptr && std::strcmp(digest, "md_gost12_256") == 0) {
        return NID_id_tc26_hmac_gost_3411_2012_256;
    }
    if (digest != nullptr && std::strcmp(digest, "md_gost94") == 0) {
        return NID_id_HMACGostR3411_94;
    }
    return NID_id_tc26_hmac_gost_3411_2012_512;
}

int control(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    Gost89CipherCtx* c = stateOf(ctx);
    switch (type) {
        case EVP_CTRL_RAND_KEY:
            if (RAND_priv_bytes(static_cast<unsigned char*>(ptr), EVP_CIPHER_CTX_get_key_length(ctx)) <= 0) {
                GOSTerr(0, GOST_R_RNG_ERROR);
                return -1;
            }
            return 1;
        case EVP_CTRL_PBE_PRF_NID:
            if (ptr != nullptr) {
                *static_cast<int*>(ptr) = pbePrf();
            }
            return 1;
        case kCtrlSetSbox: {
            if (c->count != 0) {
                return -1;
            }
            const int nid = ptr != nullptr ? OBJ_txt2nid(static_cast<const char*>(ptr)) : NID_undef;
            const gost_cipher_info* row = nid != NID_undef ? gost_cipher_info_by_nid(nid) : nullptr;
            if (row == nullptr) {
                return 0;
            }
            const int meshing = c->keyMeshing;
            chooseParamSet(c, row);
            c->keyMeshing = meshing;
            return 1;
        }
        case kCtrlKeyMeshing:
            if (c->count != 0) {
                return -1;
            }
            c->keyMeshing = arg;
            return 1;
        default:
            GOSTerr(0, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
            return -1;
    }
}

EVP_CIPHER* makeCipher(int nid, int blockSize, unsigned long flags,
                       int (*init)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int),
                       int (*doCipher)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t)) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, blockSize, 32);
    if (cipher == nullptr || !EVP_CIPHER_meth_set_iv_length(cipher, 8) || !EVP_CIPHER_meth_set_flags(cipher, flags) ||
        !EVP_CIPHER_meth_set_init(cipher, init) || !EVP_CIPHER_meth_set_do_cipher(cipher, doCipher) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, cleanup) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(Gost89CipherCtx)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, setAsn1Params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, getAsn1Params) || !EVP_CIPHER_meth_set_ctrl(cipher, control)) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

constexpr unsigned long kStreamFlags =
    EVP_CIPH_NO_PADDING | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY;

EVP_CIPHER* g_cfb = nullptr;
EVP_CIPHER* g_cbc = nullptr;
EVP_CIPHER* g_cnt = nullptr;
EVP_CIPHER* g_cnt12 = nullptr;

}  // namespace

const EVP_CIPHER* cipher_gost89_cfb() {
    if (g_cfb == nullptr) {
        g_cfb = makeCipher(NID_id_Gost28147_89, 1, EVP_CIPH_CFB_MODE | kStreamFlags, initDefault, cipherCfb);
    }
    return g_cfb;
}

const EVP_CIPHER* cipher_gost89_cbc() {
    if (g_cbc == nullptr) {
        g_cbc = makeCipher(NID_gost89_cbc, 8,
                           EVP_CIPH_CBC_MODE | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY,
                           initDefault, cipherCbc);
    }
    return g_cbc;
}

const EVP_CIPHER* cipher_gost89_cnt() {
    if (g_cnt == nullptr) {
        g_cnt = makeCipher(NID_gost89_cnt, 1, EVP_CIPH_OFB_MODE | kStreamFlags, initCnt, cipherCnt);
    }
    return g_cnt;
}

const EVP_CIPHER* cipher_gost89_cnt_12() {
    if (g_cnt12 == nullptr) {
        g_cnt12 = makeCipher(NID_gost89_cnt_12, 1, EVP_CIPH_OFB_MODE | kStreamFlags, initCnt12, cipherCnt);
    }
    return g_cnt12;
}

void cipher_gost89_free() {
    for (EVP_CIPHER** cipher : {&g_cfb, &g_cbc, &g_cnt, &g_cnt12}) {
        EVP_CIPHER_meth_free(*cipher);
        *cipher = nullptr;
    }
}
