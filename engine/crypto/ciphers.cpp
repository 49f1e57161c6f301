// GOST ciphers as EVP_CIPHERs: each context keeps one crypter object in its cipher data and the
// callbacks forward to its slots.
#include "crypto/ciphers.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "crypter/crypter.h"
#include "tv/c_boundary_guard.h"
#include "util/errors.h"
#include "util/method_list.h"

namespace tveng {
namespace {

CrypterObj* crypterOf(EVP_CIPHER_CTX* ctx) {
    return static_cast<CrypterObj*>(EVP_CIPHER_CTX_get_cipher_data(ctx));
}

// The context's crypter when it has one; raises wrong_context otherwise.
CrypterObj* presentCrypter(EVP_CIPHER_CTX* ctx) {
    CrypterObj* c = crypterOf(ctx);
    if (!crypterPresent(c)) {
        TVENG_ERR(wrong_context);
        return nullptr;
    }
    return c;
}

// The context's crypter slot with any crypter in it freed; raises wrong_context without one.
CrypterObj* emptiedCrypter(EVP_CIPHER_CTX* ctx) {
    CrypterObj* c = crypterOf(ctx);
    if (c == nullptr) {
        TVENG_ERR(wrong_context);
        return nullptr;
    }
    if (crypterPresent(c)) {
        c->ops->free(c);
    }
    return c;
}

// Runs a callback body so that nothing escapes into OpenSSL: a throw becomes an engine error and
// `failure`.
template <class Body>
int guarded(int failure, Body body) noexcept {
    return tv::guardCBoundary(failure, tveng::raiseEngError, body);
}

int cipher_init(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv,
                int /*enc*/) {
    return guarded(0, [&] {
        CrypterObj* c = presentCrypter(ctx);
        return c != nullptr ? c->ops->init(c, key, iv) : 0;
    });
}

// A custom cipher (the CTR-ACPKM-OMAC ones) answers bytes written or -1; the others 1 or 0.
int cipher_operation(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in,
                     size_t length) {
    const int failure = (EVP_CIPHER_CTX_flags(ctx) & EVP_CIPH_FLAG_CUSTOM_CIPHER) != 0 ? -1 : 0;
    return guarded(failure, [&] {
        CrypterObj* c = presentCrypter(ctx);
        return c != nullptr ? c->ops->update(c, out, in, length) : failure;
    });
}

int cipher_cleanup(EVP_CIPHER_CTX* ctx) {
    return guarded(0, [&] {
        CrypterObj* c = emptiedCrypter(ctx);
        if (c == nullptr) {
            return 0;
        }
        *c = crypterNull();
        return 1;
    });
}

int cipher_param_to_asn1(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    return guarded(0, [&] {
        CrypterObj* c = presentCrypter(ctx);
        return c != nullptr ? c->ops->toAsn1(c, params) : 0;
    });
}

int cipher_asn1_to_param(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    return guarded(0, [&] {
        CrypterObj* c = presentCrypter(ctx);
        return c != nullptr ? c->ops->fromAsn1(c, params) : 0;
    });
}

int computedNid(int nid);

int ctrlBody(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    switch (type) {
        case EVP_CTRL_INIT: {
            CrypterObj* c = emptiedCrypter(ctx);
            if (c == nullptr) {
                return 0;
            }
            *c = tv_eng_crypter_new(ctx, computedNid(EVP_CIPHER_CTX_nid(ctx)));
            return c->inst != nullptr ? 1 : 0;
        }
        case EVP_CTRL_COPY: {
            auto* to = static_cast<EVP_CIPHER_CTX*>(ptr);
            CrypterObj* dst = to != nullptr ? crypterOf(to) : nullptr;
            if (dst == nullptr) {
                TVENG_ERR(wrong_context);
                return 0;
            }
            // The destination holds a byte copy of the source's pair until it gets its clone.
            *dst = crypterNull();
            const CrypterObj* src = crypterOf(ctx);
            if (!crypterPresent(src)) {
                return 1;
            }
            *dst = src->ops->clone(src, to);
            return dst->inst != nullptr ? 1 : 0;
        }
        case EVP_CTRL_PBE_PRF_NID:
            if (ptr != nullptr) {
                *static_cast<int*>(ptr) = NID_id_tc26_hmac_gost_3411_2012_512;
            }
            return 1;
        default: {
            CrypterObj* c = presentCrypter(ctx);
            return c != nullptr ? c->ops->ctrl(c, type, arg, ptr) : 0;
        }
    }
}

int cipher_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    return guarded(0, [&] { return ctrlBody(ctx, type, arg, ptr); });
}

// ---- creation ----

struct CipherRow {
    int nid;
    unsigned long mode;
    int block;
    int ivLength;
    unsigned long extra;
    unsigned long version;
};

constexpr unsigned long kStream = EVP_CIPH_NO_PADDING;
constexpr unsigned long kWithMac =
    EVP_CIPH_NO_PADDING | EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_FLAG_CIPHER_WITH_MAC;

const CipherRow kRows[] = {
    {NID_id_Gost28147_89, EVP_CIPH_CFB_MODE, 1, 8, kStream, 0x10000001UL},
    {NID_gost89_cnt, EVP_CIPH_OFB_MODE, 1, 8, kStream, 0x10000001UL},
    {NID_gost89_cnt_12, EVP_CIPH_OFB_MODE, 1, 8, kStream, 0x10100001UL},
    {NID_gost89_cbc, EVP_CIPH_CBC_MODE, 8, 8, 0, 0x10100001UL},
    {NID_gost89_ecb, EVP_CIPH_ECB_MODE, 8, 0, 0, 0x10100001UL},
    {NID_kuznyechik_ecb, EVP_CIPH_ECB_MODE, 16, 0, 0, 0x10100001UL},
    {NID_kuznyechik_cbc, EVP_CIPH_CBC_MODE, 16, 16, 0, 0x10100001UL},
    {NID_kuznyechik_ofb, EVP_CIPH_OFB_MODE, 1, 16, kStream, 0x10100001UL},
    {NID_kuznyechik_cfb, EVP_CIPH_CFB_MODE, 1, 16, kStream, 0x10100001UL},
    {NID_kuznyechik_ctr, EVP_CIPH_CTR_MODE, 1, 8, kStream, 0x10100001UL},
    {NID_kuznyechik_ctr_acpkm, EVP_CIPH_CTR_MODE, 1, 8, kStream, 0x10101008UL},
    {NID_kuznyechik_ctr_acpkm_omac, EVP_CIPH_CTR_MODE, 1, 16, kWithMac, 0x30000000UL},
    {NID_magma_ecb, EVP_CIPH_ECB_MODE, 8, 0, 0, 0x10101008UL},
    {NID_magma_cbc, EVP_CIPH_CBC_MODE, 8, 8, 0, 0x10101008UL},
    {NID_magma_ofb, EVP_CIPH_OFB_MODE, 1, 8, kStream, 0x10101008UL},
    {NID_magma_cfb, EVP_CIPH_CFB_MODE, 1, 8, kStream, 0x10101008UL},
    {NID_magma_ctr, EVP_CIPH_CTR_MODE, 1, 4, kStream, 0x10101008UL},
    {NID_magma_ctr_acpkm, EVP_CIPH_CTR_MODE, 1, 4, kStream, 0x10101008UL},
    {NID_magma_ctr_acpkm_omac, EVP_CIPH_CTR_MODE, 1, 12, kWithMac, 0x30000000UL},
};

constexpr int kMaxCiphers = static_cast<int>(sizeof kRows / sizeof kRows[0]);
constexpr int kKeyLength = 32;
constexpr unsigned long kCommonFlags =
    EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_CTRL_INIT | EVP_CIPH_CUSTOM_COPY;

// The engine's own names of GOST 28147-89 ciphers, each computing as the cipher `base` does here,
// with the S-box its name gives. Each is a cipher of its own under a number no object has: at
// every init OpenSSL takes a cipher's implementation from the default engine for its NID, so a
// name leading to the shared "gost89-cbc" would compute with the S-box of whichever engine loaded
// beside this one is that default. The selector answers their numbers but does not list them
// (nothing could print their names); a context made from one without this engine passed holds no
// reference to the engine.
struct Alias {
    const char* name;
    int base;
};

const Alias kAliases[] = {
    {"gost28147-cfb", NID_id_Gost28147_89},       {"gost28147-paramset_z-cbc", NID_gost89_cbc},
    {"gost28147-paramset_a-cnt", NID_gost89_cnt}, {"gost28147-paramset_z-cnt", NID_gost89_cnt_12},
    {"gost28147-paramset_z-ecb", NID_gost89_ecb},
};
constexpr int kAliasCount = static_cast<int>(sizeof kAliases / sizeof kAliases[0]);

MethodList<EVP_CIPHER, kMaxCiphers> g_ciphers;
MethodList<EVP_CIPHER, kAliasCount> g_aliasCiphers;
// The aliases' numbers, taken once: OpenSSL never takes a number back, and this file stays mapped
// until the process ends, so every load of the engine uses the same ones.
int g_aliasNids[kAliasCount] = {};

// The alias's index in kAliases, or -1.
int aliasIndex(int nid) {
    for (int i = 0; i < kAliasCount; ++i) {
        if (nid != NID_undef && g_aliasNids[i] == nid) {
            return i;
        }
    }
    return -1;
}

// The cipher a context computes as: an alias's base, else its own.
int computedNid(int nid) {
    const int alias = aliasIndex(nid);
    return alias >= 0 ? kAliases[alias].base : nid;
}

const CipherRow* rowOf(int nid) {
    for (const CipherRow& row : kRows) {
        if (row.nid == nid) {
            return &row;
        }
    }
    return nullptr;
}

EVP_CIPHER* makeCipher(const CipherRow& row, int nid) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, row.block, kKeyLength);
    if (cipher == nullptr) {
        return nullptr;
    }
    const bool ok = EVP_CIPHER_meth_set_iv_length(cipher, row.ivLength) == 1 &&
                    EVP_CIPHER_meth_set_flags(cipher, kCommonFlags | row.mode | row.extra) == 1 &&
                    EVP_CIPHER_meth_set_init(cipher, cipher_init) == 1 &&
                    EVP_CIPHER_meth_set_do_cipher(cipher, cipher_operation) == 1 &&
                    EVP_CIPHER_meth_set_cleanup(cipher, cipher_cleanup) == 1 &&
                    EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(CrypterObj)) == 1 &&
                    EVP_CIPHER_meth_set_set_asn1_params(cipher, cipher_param_to_asn1) == 1 &&
                    EVP_CIPHER_meth_set_get_asn1_params(cipher, cipher_asn1_to_param) == 1 &&
                    EVP_CIPHER_meth_set_ctrl(cipher, cipher_ctrl) == 1;
    if (!ok) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

// Takes back the alias names that still lead to the engine's alias ciphers.
int removeAliases() {
    int ok = 1;
    for (int i = 0; i < g_aliasCiphers.count; ++i) {
        const char* name = kAliases[aliasIndex(g_aliasCiphers.nids[i])].name;
        if (OBJ_NAME_get(name, OBJ_NAME_TYPE_CIPHER_METH) ==
                reinterpret_cast<const char*>(g_aliasCiphers.methods[i]) &&
            OBJ_NAME_remove(name, OBJ_NAME_TYPE_CIPHER_METH) != 1) {
            ok = 0;
        }
    }
    return ok;
}

int engine_ciphers(ENGINE* /*e*/, const EVP_CIPHER** cipher, const int** nids, int nid) noexcept {
    if (cipher != nullptr) {
        if (EVP_CIPHER* alias = g_aliasCiphers.find(nid)) {
            *cipher = alias;
            return 1;
        }
    }
    return g_ciphers.select(cipher, nids, nid);
}

// Undoes a partial creation: the ciphers are freed and the selector is unset.
int abandon(ENGINE* e) {
    g_aliasCiphers.freeAll(EVP_CIPHER_meth_free);
    g_ciphers.freeAll(EVP_CIPHER_meth_free);
    ENGINE_set_ciphers(e, nullptr);
    return 0;
}

// Makes the alias ciphers and enters their names; on a failure the names entered are taken back.
int createAliases(unsigned long version) {
    if (g_aliasNids[0] == NID_undef) {
        const int first = OBJ_new_nid(kAliasCount);
        for (int i = 0; i < kAliasCount; ++i) {
            g_aliasNids[i] = first + i;
        }
    }
    for (int i = 0; i < kAliasCount; ++i) {
        const CipherRow* row = rowOf(kAliases[i].base);
        if (row == nullptr || version < row->version) {
            continue;
        }
        EVP_CIPHER* cipher = makeCipher(*row, g_aliasNids[i]);
        if (cipher == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            removeAliases();
            return 0;
        }
        g_aliasCiphers.push(cipher, g_aliasNids[i]);
        if (OBJ_NAME_add(kAliases[i].name, OBJ_NAME_TYPE_CIPHER_METH,
                         reinterpret_cast<const char*>(cipher)) != 1) {
            removeAliases();
            return 0;
        }
    }
    return 1;
}

}  // namespace

int create_ciphers(ENGINE* e) {
    if (ENGINE_set_ciphers(e, engine_ciphers) != 1) {
        return 0;
    }
    g_aliasCiphers.freeAll(EVP_CIPHER_meth_free);
    g_ciphers.freeAll(EVP_CIPHER_meth_free);
    const unsigned long version = OpenSSL_version_num();
    for (const CipherRow& row : kRows) {
        if (version < row.version) {
            continue;
        }
        EVP_CIPHER* cipher = makeCipher(row, row.nid);
        if (cipher == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return abandon(e);
        }
        g_ciphers.push(cipher, row.nid);
    }
    if (g_ciphers.addAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH) != 1) {
        return abandon(e);
    }
    if (createAliases(version) != 1) {
        g_ciphers.removeAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH);
        return abandon(e);
    }
    return 1;
}

int destroy_ciphers(ENGINE* e) {
    const int ok = removeAliases();
    g_ciphers.removeAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH);
    abandon(e);
    return ok;
}

}  // namespace tveng
