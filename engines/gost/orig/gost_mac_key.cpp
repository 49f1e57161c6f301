// MAC key types 815 and 976: key data, their ASN.1 callbacks and key operations (EVP_DigestSign).
#include "gost_mac_key.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstdlib>
#include <cstring>

#include "gost-common/gost_key_types.h"
#include "gost89_params.h"
#include "gost_err.h"

namespace {

// Per-context data, zeroed by OPENSSL_zalloc, so keySet starts at 0 and md at null. macSize holds
// the MAC length in bytes, 1 to 8. key holds a key given through the context, used in preference
// to the EVP_PKEY's own key.
struct MacPkeyData {
    short keySet;
    short macSize;
    int paramNid;
    const EVP_MD* md;
    unsigned char key[32];
};

// Clears the key bytes before the memory is released.
void macKeyFree(EVP_PKEY* pkey) {
    auto* data = static_cast<gost_mac_key*>(EVP_PKEY_get0(pkey));
    OPENSSL_clear_free(data, sizeof(gost_mac_key));
}

int macKeyCtrl(EVP_PKEY* pkey, int op, long, void* arg2) {
    // The default digest NID is the key's own type id, and the return value 2 marks that digest as
    // mandatory. Every other operation answers -2, unsupported.
    if (op == ASN1_PKEY_CTRL_DEFAULT_MD_NID) {
        *static_cast<int*>(arg2) = EVP_PKEY_get_base_id(pkey);
        return 2;
    }
    return -2;
}

int macKeySize(const EVP_PKEY*) {
    return 32;
}

// macSize defaults to 4. When the context already has a key, its parameter NID and MAC size are
// copied, but not its key bytes, so keySet stays 0 and DIGESTINIT keys the digest from the
// EVP_PKEY.
int pkeyInit(EVP_PKEY_CTX* ctx) {
    auto* data = static_cast<MacPkeyData*>(OPENSSL_zalloc(sizeof(MacPkeyData)));
    if (data == nullptr) {
        return 0;
    }
    data->macSize = 4;
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    const auto* key =
        pkey != nullptr ? static_cast<const gost_mac_key*>(EVP_PKEY_get0(pkey)) : nullptr;
    if (key != nullptr) {
        data->paramNid = key->mac_param_nid;
        data->macSize = key->mac_size;
    }
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void pkeyCleanup(EVP_PKEY_CTX* ctx) {
    auto* data = static_cast<MacPkeyData*>(EVP_PKEY_CTX_get_data(ctx));
    OPENSSL_clear_free(data, sizeof(MacPkeyData));
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int pkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
    // dst first gets its own zeroed block with defaults; the struct copy then overwrites all of
    // it, key bytes and keySet included.
    if (!pkeyInit(dst)) {
        return 0;
    }
    const auto* source =
        static_cast<const MacPkeyData*>(EVP_PKEY_CTX_get_data(const_cast<EVP_PKEY_CTX*>(src)));
    auto* target = static_cast<MacPkeyData*>(EVP_PKEY_CTX_get_data(dst));
    if (source != nullptr) {
        *target = *source;
    }
    return 1;
}

int pkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    auto* data = static_cast<MacPkeyData*>(EVP_PKEY_CTX_get_data(ctx));
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            const int nid = EVP_MD_get_type(static_cast<const EVP_MD*>(p2));
            // Only the two MAC digests are accepted; any other digest is refused before md
            // changes.
            if (nid != NID_id_Gost28147_89_MAC && nid != NID_gost_mac_12) {
                GOSTerr(0, GOST_R_INVALID_DIGEST_TYPE);
                return 0;
            }
            data->md = static_cast<const EVP_MD*>(p2);
            return 1;
        }
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = data->md;
            return 1;
        case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
        case EVP_PKEY_CTRL_PKCS7_DECRYPT:
        case EVP_PKEY_CTRL_PKCS7_SIGN:
            return 1;
        case EVP_PKEY_CTRL_SET_MAC_KEY:
            // A context key must be exactly 32 bytes. Once set, DIGESTINIT uses it instead of the
            // EVP_PKEY's key.
            if (p1 != 32) {
                GOSTerr(0, GOST_R_INVALID_MAC_KEY_LENGTH);
                return 0;
            }
            std::memcpy(data->key, p2, 32);
            data->keySet = 1;
            return 1;
        // Keys the MAC digest at digest init. A context key is passed as 32 raw bytes (arg 32).
        // Otherwise the gost_mac_key record is passed with arg 0, which lets the digest also take
        // the record's parameter set.
        case EVP_PKEY_CTRL_DIGESTINIT: {
            auto* mdCtx = static_cast<EVP_MD_CTX*>(p2);
            if (data->keySet) {
                return EVP_MD_CTX_ctrl(mdCtx, EVP_MD_CTRL_SET_KEY, 32, data->key) > 0 ? 1 : 0;
            }
            EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
            void* key = pkey != nullptr ? EVP_PKEY_get0(pkey) : nullptr;
            if (key == nullptr) {
                GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
                return 0;
            }
            return EVP_MD_CTX_ctrl(mdCtx, EVP_MD_CTRL_SET_KEY, 0, key) > 0 ? 1 : 0;
        }
        case EVP_PKEY_CTRL_GOST_PARAMSET:
            // p2 must point at a gost_cipher_info row; only its nid is kept.
            data->paramNid = static_cast<const gost_cipher_info*>(p2)->nid;
            return 1;
        case EVP_PKEY_CTRL_MAC_LEN:
            if (p1 < 1 || p1 > 8) {
                GOSTerr(0, GOST_R_INVALID_MAC_SIZE);
                return 0;
            }
            data->macSize = static_cast<short>(p1);
            return 1;
        default:
            return -2;
    }
}

// String forms: "key" takes 32 characters as they stand, "hexkey" takes hex that decodes to 32
// bytes, "size" takes a whole decimal 1 to 8, and "paramset" takes any name OBJ_txt2nid maps to a
// cipher-info row. A null value returns 0.
int pkeyCtrlStr(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (value == nullptr) {
        return 0;
    }
    if (std::strcmp(type, "key") == 0) {
        // strlen measures the raw key, so a 32-byte key containing a zero byte cannot be given
        // this way; "hexkey" covers that case.
        if (std::strlen(value) != 32) {
            GOSTerr(0, GOST_R_INVALID_MAC_KEY_LENGTH);
            return 0;
        }
        return pkeyCtrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, 32, const_cast<char*>(value));
    }
    if (std::strcmp(type, "hexkey") == 0) {
        long length = 0;
        unsigned char* key = OPENSSL_hexstr2buf(value, &length);
        if (key == nullptr || length != 32) {
            OPENSSL_free(key);
            GOSTerr(0, GOST_R_INVALID_MAC_KEY_LENGTH);
            return 0;
        }
        const int result = pkeyCtrl(ctx, EVP_PKEY_CTRL_SET_MAC_KEY, 32, key);
        // The decoded buffer is cleared once pkeyCtrl has copied its 32 bytes.
        OPENSSL_clear_free(key, 32);
        return result;
    }
    if (std::strcmp(type, "size") == 0) {
        char* end = nullptr;
        const long size = std::strtol(value, &end, 10);
        // Example: "4" passes, while "", "4x", "0" and "9" are all refused.
        if (end == value || *end != '\0' || size < 1 || size > 8) {
            GOSTerr(0, GOST_R_INVALID_MAC_SIZE);
            return 0;
        }
        return pkeyCtrl(ctx, EVP_PKEY_CTRL_MAC_LEN, static_cast<int>(size), nullptr);
    }
    if (std::strcmp(type, "paramset") == 0) {
        const int nid = OBJ_txt2nid(value);
        const gost_cipher_info* row = nid != NID_undef ? gost_cipher_info_by_nid(nid) : nullptr;
        if (row == nullptr) {
            GOSTerr(0, GOST_R_INVALID_MAC_PARAMS);
            return 0;
        }
        return pkeyCtrl(ctx, EVP_PKEY_CTRL_GOST_PARAMSET, 0, const_cast<gost_cipher_info*>(row));
    }
    return -2;
}

// The key takes the type of the method that made it: the key being filled is still empty.
int pkeyKeygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, int type) {
    // Only a key set on the context counts here; the EVP_PKEY's existing key is not used. Its
    // parameter NID, bytes and MAC size go into a fresh gost_mac_key record.
    auto* data = static_cast<MacPkeyData*>(EVP_PKEY_CTX_get_data(ctx));
    if (data == nullptr || !data->keySet) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    auto* key = static_cast<gost_mac_key*>(OPENSSL_zalloc(sizeof(gost_mac_key)));
    if (key == nullptr) {
        return 0;
    }
    key->mac_param_nid = data->paramNid;
    std::memcpy(key->key, data->key, 32);
    key->mac_size = data->macSize;
    // On failure the record is cleared and freed. KEY_TYPE_WITHOUT_ENGINE is raised only when
    // gost_key_type_served rejects the type.
    if (!EVP_PKEY_assign(pkey, type, key)) {
        if (!gost_key_type_served(type)) {
            GOSTerr(0, GOST_R_KEY_TYPE_WITHOUT_ENGINE);
        }
        OPENSSL_clear_free(key, sizeof *key);
        return 0;
    }
    return 1;
}

// Fixes the key type at compile time, because the keygen callback is given no type argument.
template <int Type>
int pkeyKeygenOf(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    return pkeyKeygen(ctx, pkey, Type);
}

int pkeySignctxInit(EVP_PKEY_CTX* ctx, EVP_MD_CTX*) {
    if (EVP_PKEY_CTX_get_data(ctx) == nullptr) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    return 1;
}

int pkeySignctx(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, EVP_MD_CTX* mdCtx) {
    auto* data = static_cast<MacPkeyData*>(EVP_PKEY_CTX_get_data(ctx));
    // With no buffer, the call only reports the size, macSize bytes.
    if (sig == nullptr) {
        *siglen = static_cast<size_t>(data->macSize);
        return 1;
    }
    // The MAC length is set on the digest before the final, so the digest's final writes macSize
    // bytes. The control's result is not checked, and siglen is set to macSize whatever length the
    // final reports.
    EVP_MD_CTX_ctrl(mdCtx, EVP_MD_CTRL_MAC_LEN, data->macSize, nullptr);
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(mdCtx, sig, &length);
    *siglen = static_cast<size_t>(data->macSize);
    return ok;
}

}  // namespace

void gost_mac_register_ameth(EVP_PKEY_ASN1_METHOD* ameth) {
    EVP_PKEY_asn1_set_free(ameth, gost_guarded<macKeyFree>);
    EVP_PKEY_asn1_set_ctrl(ameth, gost_guarded<macKeyCtrl, -2>);
    EVP_PKEY_asn1_set_public(ameth, nullptr, nullptr, nullptr, nullptr, gost_guarded<macKeySize>,
                             nullptr);
}

void gost_mac_register_pmeth(EVP_PKEY_METHOD* pmeth) {
    EVP_PKEY_meth_set_init(pmeth, gost_guarded<pkeyInit>);
    EVP_PKEY_meth_set_cleanup(pmeth, gost_guarded<pkeyCleanup>);
    EVP_PKEY_meth_set_copy(pmeth, gost_guarded<pkeyCopy>);
    EVP_PKEY_meth_set_ctrl(pmeth, gost_guarded<pkeyCtrl, -2>, gost_guarded<pkeyCtrlStr, -2>);
    int type = NID_undef;
    // The method's own id selects the keygen instantiation. Any id other than NID_gost_mac_12
    // produces 28147-89 MAC keys.
    EVP_PKEY_meth_get0_info(&type, nullptr, pmeth);
    EVP_PKEY_meth_set_keygen(pmeth, nullptr,
                             type == NID_gost_mac_12
                                 ? gost_guarded<pkeyKeygenOf<NID_gost_mac_12>>
                                 : gost_guarded<pkeyKeygenOf<NID_id_Gost28147_89_MAC>>);
    EVP_PKEY_meth_set_signctx(pmeth, gost_guarded<pkeySignctxInit>, gost_guarded<pkeySignctx>);
}
