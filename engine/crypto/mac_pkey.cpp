// MAC pkey method: the context holds a pending 32-byte key; keygen turns it into the pkey's
// MacKeyRecord; signing keys the MAC digest context through EVP_MD_CTRL_ALG_CTRL.
#include "crypto/mac_pkey.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto/id_maps.h"
#include "crypto/mac_key.h"
#include "util/errors.h"

namespace tveng {
namespace {

constexpr size_t kKeySize = 32;

// Per-context state, zero-filled at creation: keySet false, md NULL and paramNid 0 until controls
// set them.
struct MacPkeyCtx {
    int nid;  // the MAC's NID (also its digest's)
    // True only after EVP_PKEY_CTRL_SET_MAC_KEY took exactly 32 bytes; keyDigest then uses key
    // instead of the pkey's record.
    bool keySet;
    uint8_t key[kKeySize];
    // Set by EVP_PKEY_CTRL_MD to one of the four MAC digests and returned by EVP_PKEY_CTRL_GET_MD,
    // which may return NULL.
    const EVP_MD* md;
    int paramNid;  // parameter set for the key record; 0: the digest's own
};

// A private control number, reached from the "paramset" string control and from EVP_PKEY_CTX_ctrl
// with this type.
constexpr int kParamsetCtrl = EVP_PKEY_ALG_CTRL + 1;

bool isMacDigest(int nid) {
    return nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12 || nid == NID_kuznyechik_mac ||
           nid == NID_magma_mac;
}

// Only the two GOST 28147-89 MACs accept a parameter set; for magma-mac and kuznyechik-mac the
// paramset control returns -2.
bool takesParamset(int nid) {
    return nid == NID_id_Gost28147_89_MAC || nid == NID_gost_mac_12;
}

MacPkeyCtx* dataOf(EVP_PKEY_CTX* ctx) {
    return static_cast<MacPkeyCtx*>(EVP_PKEY_CTX_get_data(ctx));
}

// When the context already has a pkey, paramNid is taken from its record, so a context over a
// generated key keeps the set chosen at keygen.
int initData(EVP_PKEY_CTX* ctx, int nid) {
    auto* data = static_cast<MacPkeyCtx*>(OPENSSL_zalloc(sizeof(MacPkeyCtx)));
    if (data == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    data->nid = nid;
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const auto* record =
        pkey != nullptr ? static_cast<const MacKeyRecord*>(EVP_PKEY_get0(pkey)) : nullptr;
    if (record != nullptr) {
        data->paramNid = record->nid;
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

// The init callback receives no NID, so each MAC gets its own instance with the NID fixed at
// compile time.
template <int Nid>
int macPkeyInit(EVP_PKEY_CTX* ctx) {
    return initData(ctx, Nid);
}

void macPkeyCleanup(EVP_PKEY_CTX* ctx) {
    MacPkeyCtx* data = dataOf(ctx);
    if (data != nullptr) {
        // The clearing free wipes the pending key as well.
        OPENSSL_clear_free(data, sizeof(MacPkeyCtx));
        EVP_PKEY_CTX_set_data(ctx, nullptr);
    }
}

int macPkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
    const auto* from =
        static_cast<const MacPkeyCtx*>(EVP_PKEY_CTX_get_data(const_cast<EVP_PKEY_CTX*>(src)));
    if (from == nullptr || initData(dst, from->nid) != 1) {
        return 0;
    }
    // The whole struct is copied over the fresh data, so key, keySet, md and paramNid all follow
    // the source; the md pointer is shared.
    std::memcpy(dataOf(dst), from, sizeof(MacPkeyCtx));
    return 1;
}

// Keys the MAC digest context with the context's own key when one was set, else with the
// pkey's record.
int keyDigest(EVP_PKEY_CTX* ctx, EVP_MD_CTX* mctx) {
    MacPkeyCtx* data = dataOf(ctx);
    // The two forms differ in p1: 32 with the raw key bytes, or 0 with the MacKeyRecord, which
    // carries the parameter set as well.
    if (data != nullptr && data->keySet) {
        const int rc =
            EVP_MD_CTX_ctrl(mctx, EVP_MD_CTRL_ALG_CTRL, static_cast<int>(kKeySize), data->key);
        return rc > 0 ? 1 : 0;
    }
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    auto* record = pkey != nullptr ? static_cast<MacKeyRecord*>(EVP_PKEY_get0(pkey)) : nullptr;
    if (record == nullptr) {
        TVENG_GOST_ERR(gost_mac_key_not_set);
        return 0;
    }
    return EVP_MD_CTX_ctrl(mctx, EVP_MD_CTRL_ALG_CTRL, 0, record) > 0 ? 1 : 0;
}

int macPkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    MacPkeyCtx* data = dataOf(ctx);
    if (data == nullptr) {
        return 0;
    }
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            if (p2 == nullptr || !isMacDigest(EVP_MD_get_type(static_cast<const EVP_MD*>(p2)))) {
                TVENG_GOST_ERR(gost_invalid_digest_type);
                return 0;
            }
            data->md = static_cast<const EVP_MD*>(p2);
            return 1;
        }
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = data->md;
            return 1;
        // The PKCS7 operations are accepted without doing anything.
        case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
        case EVP_PKEY_CTRL_PKCS7_DECRYPT:
        case EVP_PKEY_CTRL_PKCS7_SIGN:
            return 1;
        case EVP_PKEY_CTRL_SET_MAC_KEY:
            // The key must be exactly 32 bytes; for example, a 16-byte key fails here with
            // gost_invalid_mac_key_length.
            if (p1 != static_cast<int>(kKeySize) || p2 == nullptr) {
                TVENG_GOST_ERR(gost_invalid_mac_key_length);
                return 0;
            }
            std::memcpy(data->key, p2, kKeySize);
            data->keySet = true;
            return 1;
        case EVP_PKEY_CTRL_DIGESTINIT:
            // Sent by EVP_DigestInit_ex. Keying here and not in a digest_custom hook: OpenSSL calls
            // that hook as late as the final, which would re-key a MAC that already took data.
            return keyDigest(ctx, static_cast<EVP_MD_CTX*>(p2));
        case kParamsetCtrl:
            if (!takesParamset(data->nid) || p2 == nullptr) {
                // -2 tells OpenSSL the control is not supported, for example paramset on a
                // kuznyechik-mac context.
                return -2;
            }
            // The NID is stored unchecked; only the string path checks it with
            // tv_eng_cipher_param_nid_known.
            data->paramNid = *static_cast<const int*>(p2);
            return 1;
        default:
            return -2;
    }
}

int macPkeyCtrlStr(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    const MacPkeyCtx* data = dataOf(ctx);
    if (value == nullptr || data == nullptr) {
        return 0;
    }
    // For a MAC without parameter sets, "paramset" matches neither later branch and ends with -2.
    if (std::strcmp(type, "paramset") == 0 && takesParamset(data->nid)) {
        ERR_set_mark();  // a text that is no object name leaves OpenSSL's parsing errors
        int nid = OBJ_txt2nid(value);
        ERR_pop_to_mark();
        if (!tv_eng_cipher_param_nid_known(nid)) {
            TVENG_GOST_ERR(gost_invalid_mac_params);
            return 0;
        }
        return macPkeyCtrl(ctx, kParamsetCtrl, 0, &nid);
    }
    if (std::strcmp(type, "key") == 0) {
        // The text itself is the key, so it must be exactly 32 characters long; shorter or longer
        // text fails the length check.
        return macPkeyCtrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(std::strlen(value)),
                           const_cast<char*>(value));
    }
    if (std::strcmp(type, "hexkey") == 0) {
        long length = 0;
        // Hex text becomes bytes, so 64 hex digits give the 32 bytes the key control requires.
        unsigned char* key = OPENSSL_hexstr2buf(value, &length);
        if (key == nullptr) {
            return 0;
        }
        const int ok = macPkeyCtrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, static_cast<int>(length), key);
        // The decoded copy is wiped; on success the control has already copied it into the
        // context.
        OPENSSL_clear_free(key, static_cast<size_t>(length));
        return ok;
    }
    return -2;
}

int macPkeyKeygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    MacPkeyCtx* data = dataOf(ctx);
    if (data == nullptr || !data->keySet) {
        TVENG_GOST_ERR(gost_mac_key_not_set);
        return 0;
    }
    auto* record = static_cast<MacKeyRecord*>(OPENSSL_zalloc(sizeof(MacKeyRecord)));
    if (record == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // The record takes paramNid, which is 0 (the digest's own set) unless a paramset control or an
    // existing record set it.
    record->nid = data->paramNid;
    std::memcpy(record->key, data->key, kKeySize);
    // On success the pkey owns the record and macAsn1Free releases it; on failure it is wiped and
    // freed here.
    if (EVP_PKEY_assign(pkey, data->nid, record) != 1) {
        TVENG_UNTYPED_KEY_ERR(data->nid);
        OPENSSL_clear_free(record, sizeof(MacKeyRecord));
        return 0;
    }
    return 1;
}

// A context created without the init callback gets its data here, with the NID taken from the
// pkey's base id.
int macPkeySignctxInit(EVP_PKEY_CTX* ctx, EVP_MD_CTX* /*mctx*/) {
    if (dataOf(ctx) == nullptr) {
        EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
        return pkey != nullptr ? initData(ctx, EVP_PKEY_get_base_id(pkey)) : 0;
    }
    return 1;
}

int macPkeySignctx(EVP_PKEY_CTX* /*ctx*/, unsigned char* sig, size_t* siglen, EVP_MD_CTX* mctx) {
    if (siglen == nullptr || EVP_MD_CTX_get0_md(mctx) == nullptr) {
        return 0;
    }
    // The tag length is the digest's size; an XOF digest reports its length through its own
    // control, and a failing rc is returned unchanged.
    unsigned int length = static_cast<unsigned int>(EVP_MD_CTX_get_size(mctx));
    if ((EVP_MD_get_flags(EVP_MD_CTX_get0_md(mctx)) & EVP_MD_FLAG_XOF) != 0) {
        int xofLength = 0;
        const int rc = EVP_MD_CTX_ctrl(mctx, EVP_MD_CTRL_XOF_LEN, 0, &xofLength);
        if (rc != 1) {
            return rc;
        }
        length = static_cast<unsigned int>(xofLength);
    }
    // A NULL sig only asks for the size, and the digest is left unfinished.
    if (sig == nullptr) {
        *siglen = length;
        return 1;
    }
    // *siglen is set to the needed length before the error, so the caller can retry with a bigger
    // buffer.
    if (*siglen < length) {
        *siglen = length;
        TVENG_ERR(buffer_too_small);
        return 0;
    }
    if ((EVP_MD_get_flags(EVP_MD_CTX_get0_md(mctx)) & EVP_MD_FLAG_XOF) != 0) {
        if (EVP_DigestFinalXOF(mctx, sig, length) != 1) {
            return 0;
        }
    } else if (EVP_DigestFinal_ex(mctx, sig, &length) != 1) {
        return 0;
    }
    *siglen = length;
    return 1;
}

// ASN.1 side: the key is a MacKeyRecord; the default digest is the MAC digest itself.
void macAsn1Free(EVP_PKEY* pkey) {
    void* record = EVP_PKEY_get0(pkey);
    if (record != nullptr) {
        OPENSSL_clear_free(record, sizeof(MacKeyRecord));
    }
}

int macAsn1Ctrl(EVP_PKEY* pkey, int op, long /*arg1*/, void* arg2) {
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        *static_cast<int*>(arg2) = EVP_PKEY_get_base_id(pkey);
        // For this control, 2 marks the MAC digest as mandatory, not just the default.
        return 2;
    }
    return -2;
}

}  // namespace

// If either allocation fails, both are released (the free functions accept NULL) and the outputs
// are reset to NULL.
int makeMacMethods(int nid, const char* pem, const char* info, EVP_PKEY_ASN1_METHOD** ameth,
                   EVP_PKEY_METHOD** pmeth) {
    *ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pem, info);
    *pmeth = EVP_PKEY_meth_new(nid, 0);
    if (*ameth == nullptr || *pmeth == nullptr) {
        EVP_PKEY_asn1_free(*ameth);
        EVP_PKEY_meth_free(*pmeth);
        *ameth = nullptr;
        *pmeth = nullptr;
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    EVP_PKEY_asn1_set_free(*ameth, macAsn1Free);
    EVP_PKEY_asn1_set_ctrl(*ameth, macAsn1Ctrl);
    // Kuznyechik-mac and any NID without a case get the kuznyechik-mac init.
    switch (nid) {
        case NID_id_Gost28147_89_MAC:
            EVP_PKEY_meth_set_init(*pmeth, macPkeyInit<NID_id_Gost28147_89_MAC>);
            break;
        case NID_gost_mac_12:
            EVP_PKEY_meth_set_init(*pmeth, macPkeyInit<NID_gost_mac_12>);
            break;
        case NID_magma_mac:
            EVP_PKEY_meth_set_init(*pmeth, macPkeyInit<NID_magma_mac>);
            break;
        default:
            EVP_PKEY_meth_set_init(*pmeth, macPkeyInit<NID_kuznyechik_mac>);
            break;
    }
    EVP_PKEY_meth_set_cleanup(*pmeth, macPkeyCleanup);
    EVP_PKEY_meth_set_copy(*pmeth, macPkeyCopy);
    EVP_PKEY_meth_set_ctrl(*pmeth, macPkeyCtrl, macPkeyCtrlStr);
    // There is no keygen init, so keygen relies on a key already set through the key controls.
    EVP_PKEY_meth_set_keygen(*pmeth, nullptr, macPkeyKeygen);
    EVP_PKEY_meth_set_signctx(*pmeth, macPkeySignctxInit, macPkeySignctx);
    return 1;
}

}  // namespace tveng
