// The GOST 28147-89 MAC as two OpenSSL digests: gost-mac (CryptoPro-A box) and gost-mac-12
// (param Z box), keyed through the digest's set-key control.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstring>

#include "gost89_core.h"
#include "gost_ciphers.h"
#include "gost_err.h"
#include "gost_mac_key.h"

namespace {

struct ImitCtx {
    gost_ctx cctx;
    unsigned char state[8];
    unsigned char partial[8];
    unsigned int count;
    int keyMeshing;
    int bytesBuffered;
    int keySet;
    int macSize;
};

ImitCtx* stateOf(EVP_MD_CTX* ctx) {
    return static_cast<ImitCtx*>(EVP_MD_CTX_get0_md_data(ctx));
}

int boxNid(const EVP_MD_CTX* ctx) {
    return EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx)) == NID_gost_mac_12 ? NID_id_tc26_gost_28147_param_Z
                                                                       : NID_id_Gost28147_89_CryptoPro_A_ParamSet;
}

int imitInit(EVP_MD_CTX* ctx) {
    ImitCtx* c = stateOf(ctx);
    std::memset(c->state, 0, sizeof c->state);
    std::memset(c->partial, 0, sizeof c->partial);
    c->count = 0;
    c->bytesBuffered = 0;
    c->keyMeshing = 1;
    c->macSize = 4;
    gost_init(&c->cctx, gost_cipher_info_by_nid(boxNid(ctx))->sbox);
    return 1;
}

void macBlockMesh(ImitCtx* c, const unsigned char* block) {
    // CryptoPro meshing of a MAC changes the key only: the MAC state is not an IV.
    if (c->keyMeshing && c->count == 1024) {
        cryptopro_key_meshing(&c->cctx, nullptr);
    }
    gost_mac_block(&c->cctx, c->state, block);
    c->count = c->count % 1024 + 8;
}

int imitUpdate(EVP_MD_CTX* ctx, const void* data, size_t length) {
    ImitCtx* c = stateOf(ctx);
    if (!c->keySet) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    if (c->bytesBuffered > 0 && length > 0) {
        const size_t take = std::min(length, static_cast<size_t>(8 - c->bytesBuffered));
        std::memcpy(c->partial + c->bytesBuffered, p, take);
        c->bytesBuffered += static_cast<int>(take);
        p += take;
        length -= take;
        if (length == 0) {
            return 1;  // a full buffered block waits: it may be the last one
        }
        macBlockMesh(c, c->partial);
        c->bytesBuffered = 0;
    }
    while (length > 8) {
        macBlockMesh(c, p);
        p += 8;
        length -= 8;
    }
    if (length > 0) {
        std::memcpy(c->partial, p, length);
        c->bytesBuffered = static_cast<int>(length);
    }
    return 1;
}

int imitFinal(EVP_MD_CTX* ctx, unsigned char* out) {
    ImitCtx* c = stateOf(ctx);
    if (!c->keySet) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    if (c->count == 0 && c->bytesBuffered > 0) {
        const unsigned char zero[8] = {0};
        imitUpdate(ctx, zero, 8);  // completes the block with zeros; a zero block follows
    }
    if (c->bytesBuffered > 0) {
        std::memset(c->partial + c->bytesBuffered, 0, static_cast<size_t>(8 - c->bytesBuffered));
        macBlockMesh(c, c->partial);
    }
    std::memcpy(out, c->state, static_cast<size_t>(c->macSize));
    return 1;
}

int imitCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    const void* source = EVP_MD_CTX_get0_md_data(from);
    void* target = EVP_MD_CTX_get0_md_data(to);
    if (source != nullptr && target != nullptr) {
        std::memcpy(target, source, sizeof(ImitCtx));
    }
    return 1;
}

int imitCleanup(EVP_MD_CTX* ctx) {
    ImitCtx* c = stateOf(ctx);
    if (c != nullptr) {
        OPENSSL_cleanse(c, sizeof *c);
    }
    return 1;
}

int imitCtrl(EVP_MD_CTX* ctx, int type, int arg, void* ptr) {
    ImitCtx* c = stateOf(ctx);
    switch (type) {
        case EVP_MD_CTRL_KEY_LEN:
            *static_cast<unsigned int*>(ptr) = 32;
            return 1;
        case EVP_MD_CTRL_SET_KEY: {
            if (!imitInit(ctx)) {
                GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
                return 0;
            }
            EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
            const unsigned char* key = nullptr;
            if (arg == 0) {
                const auto* record = static_cast<const gost_mac_key*>(ptr);
                if (record->mac_param_nid != NID_undef) {
                    const gost_cipher_info* row = gost_cipher_info_by_nid(record->mac_param_nid);
                    if (row == nullptr) {
                        GOSTerr(0, GOST_R_INVALID_MAC_PARAMS);
                        return 0;
                    }
                    gost_init(&c->cctx, row->sbox);
                }
                key = record->key;
            } else if (arg == 32) {
                key = static_cast<const unsigned char*>(ptr);
            } else {
                GOSTerr(0, GOST_R_INVALID_MAC_KEY_SIZE);
                return 0;
            }
            gost_key(&c->cctx, key);
            c->keySet = 1;
            return 1;
        }
        case EVP_MD_CTRL_MAC_LEN:
            if (arg < 1 || arg > 8) {
                GOSTerr(0, GOST_R_INVALID_MAC_SIZE);
                return 0;
            }
            c->macSize = arg;
            return 1;
        default:
            return 0;
    }
}

EVP_MD* makeImit(int nid) {
    EVP_MD* md = EVP_MD_meth_new(nid, NID_undef);
    if (md == nullptr || !EVP_MD_meth_set_result_size(md, 4) || !EVP_MD_meth_set_input_blocksize(md, 8) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(ImitCtx)) || !EVP_MD_meth_set_init(md, imitInit) ||
        !EVP_MD_meth_set_update(md, imitUpdate) || !EVP_MD_meth_set_final(md, imitFinal) ||
        !EVP_MD_meth_set_copy(md, imitCopy) || !EVP_MD_meth_set_cleanup(md, imitCleanup) ||
        !EVP_MD_meth_set_ctrl(md, imitCtrl)) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

EVP_MD* g_imit = nullptr;
EVP_MD* g_imit12 = nullptr;

}  // namespace

EVP_MD* imit_gost_cpa() {
    if (g_imit == nullptr) {
        g_imit = makeImit(NID_id_Gost28147_89_MAC);
    }
    return g_imit;
}

EVP_MD* imit_gost_cp_12() {
    if (g_imit12 == nullptr) {
        g_imit12 = makeImit(NID_gost_mac_12);
    }
    return g_imit12;
}

void imit_free() {
    EVP_MD_meth_free(g_imit);
    EVP_MD_meth_free(g_imit12);
    g_imit = nullptr;
    g_imit12 = nullptr;
}
