// The GOST 28147-89 MAC as two OpenSSL digests: gost-mac (CryptoPro-A box) and gost-mac-12
// (param Z box), keyed through the digest's set-key control; tv_crypt computes the imitovstavka.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "crypt_context.h"
#include "gost89_params.h"
#include "gost_ciphers.h"
#include "gost_err.h"
#include "gost_mac_key.h"
#include "tv/secure_bytes.h"

namespace {

struct ImitState {
    gost_crypt::CipherPtr cipher;  // made for `sbox`; a MAC runs on it once the key is set
    int sbox = 0;
    bool meshing = true;  // the parameter set's key meshing
    tv::SecureBytes key;  // kept, so a new init starts a new MAC under the same key
    int macSize = 4;
};

// The digest data holds one ImitState pointer.
ImitState*& slotOf(EVP_MD_CTX* ctx) {
    return *static_cast<ImitState**>(EVP_MD_CTX_get0_md_data(ctx));
}

// The state, or null when the context has none: a context the caller flagged
// EVP_MD_CTX_FLAG_NO_INIT before moving it here has no data at all, yet still calls our update.
ImitState* stateOf(const EVP_MD_CTX* ctx) {
    auto* const* data = static_cast<ImitState* const*>(EVP_MD_CTX_get0_md_data(ctx));
    return data == nullptr ? nullptr : *data;
}

int boxOf(const EVP_MD_CTX* ctx) {
    return EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx)) == NID_gost_mac_12 ? TV_CRYPT_CIPHER_GOST89_Z
                                                                       : TV_CRYPT_CIPHER_GOST89_CPA;
}

// Starts a MAC under the kept key with the current box: CryptoPro meshing every 1024 bytes where
// the parameter set has it.
int startMac(ImitState& state) {
    int rc = TV_CRYPT_OK;
    if (!state.cipher || tv_crypt_cipher_reset(state.cipher.get()) != TV_CRYPT_OK) {
        state.cipher = gost_crypt::newCipher(state.sbox, &rc);
    }
    if (state.cipher) {
        tv_crypt_mac_params params{};
        params.kind = state.meshing ? TV_CRYPT_MAC_DEFAULT : TV_CRYPT_MAC_NO_KEY_CHANGE;
        rc = tv_crypt_mac_init(state.cipher.get(), state.key.data(), state.key.size(), &params);
    }
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    return 1;
}

void resetMessage(EVP_MD_CTX* ctx, ImitState& state) {
    state.sbox = boxOf(ctx);
    state.meshing = true;
    state.macSize = 4;
}

int imitInit(EVP_MD_CTX* ctx) {
    return gost_guard(0, [&] {
        if (EVP_MD_CTX_get0_md_data(ctx) == nullptr) {
            GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
            return 0;
        }
        ImitState*& slot = slotOf(ctx);
        if (slot == nullptr) {
            slot = new ImitState();
        }
        resetMessage(ctx, *slot);
        return slot->key.empty() ? 1 : startMac(*slot);
    });
}

int imitUpdate(EVP_MD_CTX* ctx, const void* data, size_t length) {
    ImitState* state = stateOf(ctx);
    if (state == nullptr || state->key.empty()) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    const int rc =
        tv_crypt_mac_update(state->cipher.get(), static_cast<const uint8_t*>(data), length);
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    return 1;
}

int imitFinal(EVP_MD_CTX* ctx, unsigned char* out) {
    ImitState* state = stateOf(ctx);
    if (state == nullptr || state->key.empty()) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    size_t length = static_cast<size_t>(state->macSize);
    const int rc = tv_crypt_mac_final(state->cipher.get(), out, &length);
    if (rc != TV_CRYPT_OK) {
        GOST_CRYPT_ERR(rc, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    return 1;
}

int imitCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    return gost_guard(0, [&] {
        const ImitState* source = stateOf(from);
        if (source == nullptr) {
            return 1;  // nothing to copy: OpenSSL gave the destination no data either
        }
        ImitState*& target = slotOf(to);
        target = nullptr;  // the byte copy must not share the source's state
        auto copy = std::make_unique<ImitState>();
        copy->sbox = source->sbox;
        copy->meshing = source->meshing;
        copy->key = source->key;
        copy->macSize = source->macSize;
        if (!gost_crypt::dupCipher(source->cipher, &copy->cipher)) {
            return 0;
        }
        target = copy.release();
        return 1;
    });
}

// OpenSSL calls this at the final and before the context takes another digest, ahead of its look
// at EVP_MD_CTX_FLAG_NO_INIT: the flag the key set must go with the key, or the next digest gets
// no data and no init.
int imitCleanup(EVP_MD_CTX* ctx) {
    if (EVP_MD_CTX_get0_md_data(ctx) != nullptr) {
        ImitState*& slot = slotOf(ctx);
        delete slot;
        slot = nullptr;
    }
    EVP_MD_CTX_clear_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    return 1;
}

int setKey(EVP_MD_CTX* ctx, int arg, void* ptr) {
    if (!imitInit(ctx)) {
        GOSTerr(0, GOST_R_MAC_KEY_NOT_SET);
        return 0;
    }
    EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    ImitState& state = *slotOf(ctx);
    const unsigned char* key = nullptr;
    if (arg == 0) {
        const auto* record = static_cast<const gost_mac_key*>(ptr);
        if (record->mac_param_nid != NID_undef) {
            const gost_cipher_info* row = gost_cipher_info_by_nid(record->mac_param_nid);
            if (row == nullptr) {
                GOSTerr(0, GOST_R_INVALID_MAC_PARAMS);
                return 0;
            }
            state.sbox = row->sbox;
            state.meshing = row->key_meshing != 0;
        }
        key = record->key;
    } else if (arg == 32) {
        key = static_cast<const unsigned char*>(ptr);
    } else {
        GOSTerr(0, GOST_R_INVALID_MAC_KEY_SIZE);
        return 0;
    }
    state.key.assign(key, key + 32);
    return startMac(state);
}

int imitCtrl(EVP_MD_CTX* ctx, int type, int arg, void* ptr) {
    return gost_guard(0, [&] {
        switch (type) {
            case EVP_MD_CTRL_KEY_LEN:
                *static_cast<unsigned int*>(ptr) = 32;
                return 1;
            case EVP_MD_CTRL_SET_KEY:
                return setKey(ctx, arg, ptr);
            case EVP_MD_CTRL_MAC_LEN: {
                if (arg < 1 || arg > 8) {
                    GOSTerr(0, GOST_R_INVALID_MAC_SIZE);
                    return 0;
                }
                ImitState* state = stateOf(ctx);
                if (state == nullptr) {
                    return 0;
                }
                state->macSize = arg;
                return 1;
            }
            default:
                return 0;
        }
    });
}

EVP_MD* makeImit(int nid) {
    EVP_MD* md = EVP_MD_meth_new(nid, NID_undef);
    if (md == nullptr || !EVP_MD_meth_set_result_size(md, 4) ||
        !EVP_MD_meth_set_input_blocksize(md, 8) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(ImitState*)) ||
        !EVP_MD_meth_set_init(md, imitInit) || !EVP_MD_meth_set_update(md, imitUpdate) ||
        !EVP_MD_meth_set_final(md, imitFinal) || !EVP_MD_meth_set_copy(md, imitCopy) ||
        !EVP_MD_meth_set_cleanup(md, imitCleanup) || !EVP_MD_meth_set_ctrl(md, imitCtrl)) {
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
