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

int ctrlBody(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    switch (type) {
        case EVP_CTRL_INIT: {
            CrypterObj* c = emptiedCrypter(ctx);
            if (c == nullptr) {
                return 0;
            }
            *c = tv_eng_crypter_new(ctx, EVP_CIPHER_CTX_nid(ctx));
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

struct Alias {
    const char* alias;
    const char* name;
};

const Alias kAliases[] = {
    {"gost28147-cfb", "gost89"},
    {"gost28147-paramset_z-cbc", "gost89-cbc"},
    {"gost28147-paramset_a-cnt", "gost89-cnt"},
    {"gost28147-paramset_z-cnt", "gost89-cnt-12"},
    {"gost28147-paramset_z-ecb", "gost89-ecb"},
};

MethodList<EVP_CIPHER, kMaxCiphers> g_ciphers;

EVP_CIPHER* makeCipher(const CipherRow& row) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(row.nid, row.block, kKeyLength);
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

int removeAliases(size_t count) {
    int ok = 1;
    for (size_t i = 0; i < count; ++i) {
        if (OBJ_NAME_remove(kAliases[i].alias, OBJ_NAME_TYPE_CIPHER_METH) != 1) {
            ok = 0;
        }
    }
    return ok;
}

int engine_ciphers(ENGINE* /*e*/, const EVP_CIPHER** cipher, const int** nids, int nid) noexcept {
    return g_ciphers.select(cipher, nids, nid);
}

// Undoes a partial creation: the ciphers are freed and the selector is unset.
int abandon(ENGINE* e) {
    g_ciphers.freeAll(EVP_CIPHER_meth_free);
    ENGINE_set_ciphers(e, nullptr);
    return 0;
}

}  // namespace

int create_ciphers(ENGINE* e) {
    if (ENGINE_set_ciphers(e, engine_ciphers) != 1) {
        return 0;
    }
    g_ciphers.freeAll(EVP_CIPHER_meth_free);
    const unsigned long version = OpenSSL_version_num();
    for (const CipherRow& row : kRows) {
        if (version < row.version) {
            continue;
        }
        EVP_CIPHER* cipher = makeCipher(row);
        if (cipher == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return abandon(e);
        }
        g_ciphers.push(cipher, row.nid);
    }
    if (g_ciphers.addAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH) != 1) {
        return abandon(e);
    }
    const size_t aliases = sizeof kAliases / sizeof kAliases[0];
    for (size_t i = 0; i < aliases; ++i) {
        if (OBJ_NAME_add(kAliases[i].alias, OBJ_NAME_TYPE_CIPHER_METH | OBJ_NAME_ALIAS,
                         kAliases[i].name) != 1) {
            removeAliases(i);
            g_ciphers.removeAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH);
            return abandon(e);
        }
    }
    return 1;
}

int destroy_ciphers(ENGINE* e) {
    const int ok = removeAliases(sizeof kAliases / sizeof kAliases[0]);
    g_ciphers.removeAll(ENGINE_get_id(e), OBJ_NAME_TYPE_CIPHER_METH);
    abandon(e);
    return ok;
}

}  // namespace tveng
