// GOST hash digests for OpenSSL: software through tv_crypt, or on the token through the session
// record that the plug-in core hands the engine.
#include "digest.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "crypt_context.h"
#include "engine_ctl.h"
#include "gost_err.h"
#include "libp11.h"
#include "tv/pkcs11_answers.h"

namespace {

struct TokenDigest {
    PKCS11_session_ref* session;  // the engine's record; not owned
    unsigned int references;
    int done;  // 0 running on the token, 1 digest kept, 2 ended without one
    CK_ULONG length;
    unsigned char digest[64];
};

// What each digest context's data slot points to. The mode is fixed at init, so a later change of
// the engine-wide mode cannot make a step misread the state.
struct DigestState {
    bool token;
    tv_crypt_hash* soft;
    TokenDigest* record;
};

struct DigestKind {
    int nid;
    int cryptType;
    CK_MECHANISM_TYPE mechanism;
    size_t size;
};

const DigestKind* kindOf(const EVP_MD_CTX* ctx) {
    static const DigestKind kinds[] = {
        {NID_id_GostR3411_94, TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, CKM_GOSTR3411, 32},
        {NID_id_GostR3411_2012_256, TV_CRYPT_HASH_STREEBOG_256, CKM_TV_GOSTR3411_12_256, 32},
        {NID_id_GostR3411_2012_512, TV_CRYPT_HASH_STREEBOG_512, CKM_TV_GOSTR3411_12_512, 64},
    };
    const int nid = EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx));
    for (const DigestKind& kind : kinds) {
        if (kind.nid == nid) {
            return &kind;
        }
    }
    return nullptr;
}

DigestState*& stateOf(EVP_MD_CTX* ctx) {
    return *static_cast<DigestState**>(EVP_MD_CTX_get0_md_data(ctx));
}

// The state of a step, or null with an error raised: a context the caller flagged
// EVP_MD_CTX_FLAG_NO_INIT before moving it here has no data and was never initialised.
DigestState* stepState(const EVP_MD_CTX* ctx) {
    auto* const* data = static_cast<DigestState* const*>(EVP_MD_CTX_get0_md_data(ctx));
    if (data == nullptr) {
        TVGEerr(0, TVGE_R_NO_DIGEST_DATA);
        return nullptr;
    }
    if (*data == nullptr) {
        TVGEerr(0, TVGE_R_NO_DIGEST_RECORD);
    }
    return *data;
}

// This engine's hashing mode, set by the plug-in core: token hashing only when asked for. Not the
// mode of the engine OpenSSL holds as the digest's default: a program may pass this engine
// explicitly, with another engine or none as that default.
bool tokenMode() {
    ENGINE* engine = gost_engine_bound();
    return engine != nullptr && ENGINE_get_ex_data(engine, GOST_ENGINE_SLOT_HASH_TYPE) != nullptr;
}

PKCS11_session_ref* engineSession() {
    ENGINE* engine = gost_engine_bound();
    return engine != nullptr ? static_cast<PKCS11_session_ref*>(
                                   ENGINE_get_ex_data(engine, GOST_ENGINE_SLOT_SESSION))
                             : nullptr;
}

// Ends a token digest operation nobody fetched, so the session can run the next one.
void closeTokenOperation(TokenDigest* record) {
    if (record->done == 0 && record->session != nullptr) {
        unsigned char scratch[64];
        CK_ULONG length = sizeof scratch;
        record->session->functionList->C_DigestFinal(record->session->session, scratch, &length);
        OPENSSL_cleanse(scratch, sizeof scratch);
    }
}

int digestInit(EVP_MD_CTX* ctx) {
    const DigestKind* kind = kindOf(ctx);
    if (kind == nullptr) {
        return 0;
    }
    if (EVP_MD_CTX_get0_md_data(ctx) == nullptr) {
        TVGEerr(0, TVGE_R_NO_DIGEST_DATA);
        return 0;
    }
    const bool token = tokenMode();
    auto* state = static_cast<DigestState*>(OPENSSL_zalloc(sizeof(DigestState)));
    if (state == nullptr) {
        return 0;
    }
    state->token = token;
    if (!token) {
        if (gost_crypt_ctx() == nullptr ||
            tv_crypt_hash_new(gost_crypt_ctx(), kind->cryptType, &state->soft) != TV_CRYPT_OK ||
            tv_crypt_hash_init(state->soft) != TV_CRYPT_OK) {
            tv_crypt_hash_free(state->soft);
            OPENSSL_free(state);
            return 0;
        }
        stateOf(ctx) = state;
        return 1;
    }
    auto* record = static_cast<TokenDigest*>(OPENSSL_zalloc(sizeof(TokenDigest)));
    if (record == nullptr) {
        TVGEerr(0, TVGE_R_DIGEST_ALLOC);
        OPENSSL_free(state);
        return 0;
    }
    record->session = engineSession();
    if (record->session == nullptr) {
        TVGEerr(0, TVGE_R_NO_SESSION);
        OPENSSL_free(record);
        OPENSSL_free(state);
        return 0;
    }
    record->length = kind->size;
    CK_MECHANISM mechanism = {kind->mechanism, nullptr, 0};
    const CK_RV rv =
        record->session->functionList->C_DigestInit(record->session->session, &mechanism);
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        OPENSSL_free(record);
        OPENSSL_free(state);
        return 0;
    }
    record->references = 1;
    record->done = 0;
    state->record = record;
    stateOf(ctx) = state;
    return 1;
}

int digestUpdate(EVP_MD_CTX* ctx, const void* data, size_t length) {
    DigestState* state = stepState(ctx);
    if (state == nullptr) {
        return 0;
    }
    if (!state->token) {
        tv_crypt_hash_update(state->soft, static_cast<const uint8_t*>(data), length);
        return 1;
    }
    TokenDigest* record = state->record;
    if (record->done != 0) {
        TVGEerr(0, TVGE_R_DIGEST_STATE);
        return 0;
    }
    if (record->references > 1) {
        // More data would change the digest the other sharers already stand for.
        TVGEerr(0, TVGE_R_DIGEST_SHARED);
        return 0;
    }
    const CK_RV rv = record->session->functionList->C_DigestUpdate(
        record->session->session, static_cast<CK_BYTE_PTR>(const_cast<void*>(data)), length);
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    return 1;
}

int digestFinal(EVP_MD_CTX* ctx, unsigned char* out) {
    DigestState* state = stepState(ctx);
    if (state == nullptr) {
        return 0;
    }
    if (!state->token) {
        size_t length = static_cast<size_t>(EVP_MD_CTX_get_size(ctx));
        return tv_crypt_hash_final(state->soft, out, &length) == TV_CRYPT_OK ? 1 : 0;
    }
    TokenDigest* record = state->record;
    if (record->done == 1) {
        if (record->length > sizeof record->digest) {
            TVGEerr(0, TVGE_R_DIGEST_TOO_LONG);
            return 0;
        }
        std::memcpy(out, record->digest, record->length);
        return 1;
    }
    if (record->done != 0) {
        TVGEerr(0, TVGE_R_DIGEST_STATE);
        return 0;
    }
    CK_ULONG length = record->length;
    CK_RV rv = record->session->functionList->C_DigestFinal(record->session->session, out, &length);
    if (rv == CKR_OK) {
        // The hash fixes the length, which is the room given. The token's operation is over
        // either way.
        rv = tv::p11::checkAnsweredSize(length, record->length, record->length);
        if (rv != CKR_OK) {
            OPENSSL_cleanse(out, record->length);
            record->done = 2;
        }
    }
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    if (length > sizeof record->digest) {
        TVGEerr(0, TVGE_R_DIGEST_TOO_LONG);
        return 0;
    }
    record->length = length;
    std::memcpy(record->digest, out, length);
    record->done = 1;
    return 1;
}

int digestCopy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    auto* const* sourceData = static_cast<DigestState* const*>(EVP_MD_CTX_get0_md_data(from));
    if (sourceData == nullptr) {
        return 1;  // nothing to copy: OpenSSL gave the destination no data either
    }
    DigestState* source = *sourceData;
    DigestState*& target = stateOf(to);
    target = nullptr;  // the byte copy OpenSSL made must not alias the source
    if (source == nullptr) {
        return 1;
    }
    if (source->token && source->record == nullptr) {
        TVGEerr(0, TVGE_R_NO_DIGEST_RECORD);
        return 0;
    }
    auto* copy = static_cast<DigestState*>(OPENSSL_zalloc(sizeof(DigestState)));
    if (copy == nullptr) {
        return 0;
    }
    copy->token = source->token;
    if (source->token) {
        // The copies share the one token operation: whichever finalises first fetches the digest,
        // the others get the stored one (OpenSSL copies before every signature's final).
        copy->record = source->record;
        ++copy->record->references;
    } else if (tv_crypt_hash_dup(source->soft, &copy->soft) != TV_CRYPT_OK) {
        OPENSSL_free(copy);
        return 0;
    }
    target = copy;
    return 1;
}

int digestCleanup(EVP_MD_CTX* ctx) {
    void* data = EVP_MD_CTX_get0_md_data(ctx);
    if (data == nullptr) {
        return 1;
    }
    DigestState*& state = stateOf(ctx);
    if (state == nullptr) {
        return 1;
    }
    if (state->token) {
        TokenDigest* record = state->record;
        if (record != nullptr) {
            if (record->references > 1) {
                --record->references;
            } else {
                closeTokenOperation(record);
                OPENSSL_clear_free(record, sizeof *record);
            }
        }
    } else {
        tv_crypt_hash_free(state->soft);
    }
    OPENSSL_free(state);
    state = nullptr;
    return 1;
}

// One control per digest: the S/MIME writer asks for the MIC algorithm without a context.
template <int Nid>
int digestCtrl(EVP_MD_CTX*, int command, int, void* p) {
    if (command != EVP_MD_CTRL_MICALG || p == nullptr) {
        return 0;
    }
    const char* name =
        Nid == NID_id_GostR3411_2012_512 ? "gostr3411-2012-512" : "gostr3411-2012-256";
    *static_cast<char**>(p) = OPENSSL_strdup(name);
    return *static_cast<char**>(p) != nullptr ? 1 : 0;
}

using DigestCtrl = int (*)(EVP_MD_CTX*, int, int, void*);

EVP_MD* makeDigest(int nid, int size, int blockSize, unsigned long flags, DigestCtrl ctrl) {
    EVP_MD* md = EVP_MD_meth_new(nid, NID_undef);
    if (md == nullptr || !EVP_MD_meth_set_result_size(md, size) ||
        !EVP_MD_meth_set_input_blocksize(md, blockSize) ||
        !EVP_MD_meth_set_app_datasize(md, sizeof(DigestState*)) ||
        !EVP_MD_meth_set_flags(md, flags) || !EVP_MD_meth_set_init(md, digestInit) ||
        !EVP_MD_meth_set_update(md, digestUpdate) || !EVP_MD_meth_set_final(md, digestFinal) ||
        !EVP_MD_meth_set_copy(md, digestCopy) || !EVP_MD_meth_set_cleanup(md, digestCleanup) ||
        (ctrl != nullptr && !EVP_MD_meth_set_ctrl(md, ctrl))) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

EVP_MD* g_gost94 = nullptr;
EVP_MD* g_gost12_256 = nullptr;
EVP_MD* g_gost12_512 = nullptr;

}  // namespace

EVP_MD* gost_digest_gost94() {
    if (g_gost94 == nullptr) {
        g_gost94 = makeDigest(NID_id_GostR3411_94, 32, 32, 0, nullptr);
    }
    return g_gost94;
}

EVP_MD* gost_digest_gost12_256() {
    if (g_gost12_256 == nullptr) {
        g_gost12_256 = makeDigest(NID_id_GostR3411_2012_256, 32, 64, EVP_MD_FLAG_DIGALGID_ABSENT,
                                  digestCtrl<NID_id_GostR3411_2012_256>);
    }
    return g_gost12_256;
}

EVP_MD* gost_digest_gost12_512() {
    if (g_gost12_512 == nullptr) {
        g_gost12_512 = makeDigest(NID_id_GostR3411_2012_512, 64, 64, EVP_MD_FLAG_DIGALGID_ABSENT,
                                  digestCtrl<NID_id_GostR3411_2012_512>);
    }
    return g_gost12_512;
}

void gost_digests_free() {
    for (EVP_MD** md : {&g_gost94, &g_gost12_256, &g_gost12_512}) {
        EVP_MD_meth_free(*md);
        *md = nullptr;
    }
}
