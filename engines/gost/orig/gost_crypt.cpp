// GOST 28147-89 ciphers (CFB with meshing, CBC, counter modes): EVP glue over tv_crypt.
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <initializer_list>

#include "gost89_params.h"
#include "gost-common/gost_asn1.h"
#include "gost_cipher_state.h"
#include "gost_ciphers.h"
#include "gost_err.h"
#include "gost_settings.h"

namespace {

using gost_cipher::State;

// EVP control numbers the engine answers besides OpenSSL's own.
constexpr int kCtrlSetSbox = 0x1e;
constexpr int kCtrlKeyMeshing = 0x20;

// Copies a table row's number, S-box and default meshing and sets paramsChosen, so that
// initDefault keeps this set instead of loading the default; callers that need another meshing
// value overwrite keyMeshing after this call.
void chooseParamSet(State& state, const gost_cipher_info* row) {
    state.paramNid = row->nid;
    state.sbox = row->sbox;
    state.keyMeshing = row->key_meshing;
    state.paramsChosen = true;
}

// Init of the CFB and CBC ciphers. Only a state with no set chosen yet gets the default row from
// get_encryption_params(nullptr); a set chosen earlier by the S-box control or by getAsn1Params
// survives every later init. Returns 0 when no default row is found.
int initDefault(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    return gost_guard(0, [&] {
        State& state = gost_cipher::ensureState(ctx);
        if (!state.paramsChosen) {
            const gost_cipher_info* row = get_encryption_params(nullptr);
            if (row == nullptr) {
                return 0;
            }
            chooseParamSet(state, row);
        }
        gost_cipher::takeKeyAndIv(ctx, state, key, iv);
        return 1;
    });
}

// Every init re-selects the fixed set for this cipher and turns meshing on, so an S-box or meshing
// control given before init is overwritten.
int initCounter(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int nid) {
    return gost_guard(0, [&] {
        State& state = gost_cipher::ensureState(ctx);
        chooseParamSet(state, gost_cipher_info_by_nid(nid));
        state.keyMeshing = 1;
        gost_cipher::takeKeyAndIv(ctx, state, key, iv);
        return 1;
    });
}

// Plain counter mode always runs on the CryptoPro A parameter set.
int initCnt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    return initCounter(ctx, key, iv, NID_id_Gost28147_89_CryptoPro_A_ParamSet);
}

// The 2012 counter mode always runs on the tc26 Z parameter set.
int initCnt12(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int) {
    return initCounter(ctx, key, iv, NID_id_tc26_gost_28147_param_Z);
}

// Mode is a tv_crypt mode constant fixed for each EVP_CIPHER. A context that was never initialised
// has no state, so the call fails before any output is written.
template <int Mode>
int doCipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t length) {
    return gost_guard(0, [&] {
        State* state = gost_cipher::stateOf(ctx);
        if (state == nullptr) {
            GOSTerr(0, GOST_R_KEY_IS_NOT_INITIALIZED);
            return 0;
        }
        // CBC runs without meshing; CFB and the counter mode mesh every 1024 bytes unless switched
        // off.
        const bool meshing = Mode != TV_CRYPT_MODE_CBC && state->keyMeshing != 0;
        // The S-box number goes into the Setup's algorithm field. Because the box and meshing
        // controls are refused once the cipher exists, every call of one message produces the same
        // Setup.
        const gost_cipher::Setup setup{
            state->sbox, Mode, meshing ? TV_CRYPT_KEY_CHANGE_DEFAULT : TV_CRYPT_KEY_CHANGE_NONE};
        return gost_cipher::process(ctx, *state, setup, out, in, length);
    });
}

// Always reports success. The state is wiped and freed first, then the context's app data is
// cleared.
int cleanup(EVP_CIPHER_CTX* ctx) {
    gost_guard_void([&] { gost_cipher::release(ctx); });
    EVP_CIPHER_CTX_set_app_data(ctx, nullptr);
    return 1;
}

// Writes GOST_CIPHER_PARAMS as a DER SEQUENCE into params. It holds the context's current IV and
// the object of the chosen parameter set.
int setAsn1Params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    // PBES2 writes these before it asks for the PRF, and goes on with HMAC-SHA256 when that is
    // refused: a PBE_PARAMS the engine could not take fails here, named.
    if (GOST_SETTING_PBE_PRF() == 0) {
        return 0;
    }
    // Without a state no init has run, so there is no parameter set to name.
    const State* state = gost_cipher::stateOf(ctx);
    if (state == nullptr) {
        GOSTerr(0, GOST_R_NO_PARAMETERS_SET);
        return 0;
    }
    GostCipherParamsPtr gcp(GOST_CIPHER_PARAMS_new());
    if (!gcp) {
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    unsigned char* der = nullptr;
    int derLen = 0;
    ASN1_STRING* sequence = nullptr;
    // Steps run in order and stop at the first failure. The comma expression frees the old object,
    // stores the chosen set's object and yields true, so the chain goes on. The der buffer is null
    // until i2d succeeds, and it is freed on any later failure.
    const bool ok =
        ASN1_OCTET_STRING_set(gcp->iv, EVP_CIPHER_CTX_iv(ctx), EVP_CIPHER_CTX_get_iv_length(ctx)) &&
        (ASN1_OBJECT_free(gcp->enc_param_set), gcp->enc_param_set = OBJ_nid2obj(state->paramNid),
         true) &&
        (derLen = i2d_GOST_CIPHER_PARAMS(gcp.get(), &der)) > 0 &&
        (sequence = ASN1_STRING_new()) != nullptr;
    if (!ok) {
        OPENSSL_free(der);
        GOSTerr(0, ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // set0 gives der to the string without copying it, and ASN1_TYPE_set gives the string to
    // params; neither buffer is freed here on success.
    ASN1_STRING_set0(sequence, der, derLen);
    ASN1_TYPE_set(params, V_ASN1_SEQUENCE, sequence);
    return 1;
}

// An AlgorithmIdentifier without parameters (a CMS message, PBES2 in PKCS#8) hands none at all.
int getAsn1Params(EVP_CIPHER_CTX* ctx, ASN1_TYPE* params) {
    // Returns -1 on any failure, including params that are missing, not a SEQUENCE, or have no
    // body.
    return gost_guard(-1, [&] {
        if (params == nullptr || ASN1_TYPE_get(params) != V_ASN1_SEQUENCE ||
            params->value.sequence == nullptr) {
            GOSTerr(0, GOST_R_INVALID_CIPHER_PARAMS);
            return -1;
        }
        const unsigned char* cursor = params->value.sequence->data;
        GostCipherParamsPtr gcp(
            d2i_GOST_CIPHER_PARAMS(nullptr, &cursor, params->value.sequence->length));
        if (!gcp) {
            GOSTerr(0, GOST_R_INVALID_CIPHER_PARAMS);
            return -1;
        }
        const int ivLength = EVP_CIPHER_CTX_get_iv_length(ctx);
        // Every cipher here is made with an 8-byte IV, so the encoded IV must be exactly 8 bytes.
        if (gcp->iv->length != ivLength) {
            GOSTerr(0, GOST_R_INVALID_IV_LENGTH);
            return -1;
        }
        // A known object of another kind (a hash or curve parameter set) is no S-box either.
        const int nid = OBJ_obj2nid(gcp->enc_param_set);
        // An OID unknown to OpenSSL gives NID_undef and is refused without a table lookup.
        const gost_cipher_info* row = nid != NID_undef ? gost_cipher_info_by_nid(nid) : nullptr;
        if (row == nullptr) {
            GOSTerr(0, GOST_R_INVALID_CIPHER_PARAM_OID);
            return -1;
        }
        State& state = gost_cipher::ensureState(ctx);
        // Setting paramsChosen makes the later initDefault keep this set. The counter ciphers'
        // init replaces it with their fixed set anyway.
        chooseParamSet(state, row);
        // The key comes later without an IV: the message starts from this one.
        gost_cipher::takeKeyAndIv(ctx, state, nullptr, gcp->iv->data);
        return 1;
    });
}

// The PRF, or 0 with the failure of PBE_PARAMS raised.
int pbePrf() {
    return GOST_SETTING_PBE_PRF();
}

// The box and meshing controls are taken only before the first data of a message.
bool dataStarted(const State* state) {
    return state != nullptr && state->cipher != nullptr;
}

// The state may be null here because control can come before the first init. Success is 1 and
// failure -1, except an unknown S-box name, which returns 0.
int control(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    return gost_guard(-1, [&] {
        State* state = gost_cipher::stateOf(ctx);
        switch (type) {
            // Fills ptr with as many private random bytes as the cipher's key length, which
            // makeCipher sets to 32.
            case EVP_CTRL_RAND_KEY:
                if (RAND_priv_bytes(static_cast<unsigned char*>(ptr),
                                    EVP_CIPHER_CTX_get_key_length(ctx)) <= 0) {
                    GOSTerr(0, GOST_R_RNG_ERROR);
                    return -1;
                }
                return 1;
            case EVP_CTRL_PBE_PRF_NID: {
                // A null ptr only probes whether the control is supported; it succeeds without
                // reading the setting.
                if (ptr == nullptr) {
                    return 1;
                }
                const int prf = pbePrf();
                if (prf == 0) {
                    return -1;
                }
                *static_cast<int*>(ptr) = prf;
                return 1;
            }
            // ptr is the destination context. copyTo gives it a State of its own, so the two
            // contexts do not share one pointer.
            case EVP_CTRL_COPY:
                return gost_cipher::copyTo(ctx, static_cast<EVP_CIPHER_CTX*>(ptr));
            // ptr is a name or OID text as OBJ_txt2nid reads it. Once a set has been chosen, the
            // meshing value in force is kept; a fresh state takes the new row's default. For
            // example, meshing switched off on a chosen set stays off after the box changes.
            case kCtrlSetSbox: {
                if (dataStarted(state)) {
                    return -1;
                }
                const int nid =
                    ptr != nullptr ? OBJ_txt2nid(static_cast<const char*>(ptr)) : NID_undef;
                const gost_cipher_info* row =
                    nid != NID_undef ? gost_cipher_info_by_nid(nid) : nullptr;
                if (row == nullptr) {
                    GOSTerr(0, GOST_R_INVALID_CIPHER_PARAM_OID);
                    return 0;
                }
                State& chosen = gost_cipher::ensureState(ctx);
                const int meshing = chosen.paramsChosen ? chosen.keyMeshing : row->key_meshing;
                chooseParamSet(chosen, row);
                chosen.keyMeshing = meshing;
                return 1;
            }
            // Any nonzero arg turns meshing on. doCipher ignores the value for CBC.
            case kCtrlKeyMeshing:
                if (dataStarted(state)) {
                    return -1;
                }
                gost_cipher::ensureState(ctx).keyMeshing = arg;
                return 1;
            default:
                GOSTerr(0, GOST_R_UNSUPPORTED_CIPHER_CTL_COMMAND);
                return -1;
        }
    });
}

using InitFn = int (*)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int);
using DoCipherFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t);

// Key length 32 and IV length 8 for every cipher built here. The implementation context holds only
// a State pointer. EVP_CIPH_CUSTOM_COPY makes EVP_CIPHER_CTX_copy send EVP_CTRL_COPY to control.
// If any setter fails, the half-built method is freed and null is returned.
EVP_CIPHER* makeCipher(int nid, int blockSize, unsigned long flags, InitFn init,
                       DoCipherFn doCipher) {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(nid, blockSize, 32);
    if (cipher == nullptr || !EVP_CIPHER_meth_set_iv_length(cipher, 8) ||
        !EVP_CIPHER_meth_set_flags(cipher, flags | EVP_CIPH_CUSTOM_COPY) ||
        !EVP_CIPHER_meth_set_init(cipher, init) ||
        !EVP_CIPHER_meth_set_do_cipher(cipher, doCipher) ||
        !EVP_CIPHER_meth_set_cleanup(cipher, cleanup) ||
        !EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(State*)) ||
        !EVP_CIPHER_meth_set_set_asn1_params(cipher, setAsn1Params) ||
        !EVP_CIPHER_meth_set_get_asn1_params(cipher, getAsn1Params) ||
        !EVP_CIPHER_meth_set_ctrl(cipher, control)) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

// CUSTOM_IV leaves the IV to init, and ALWAYS_CALL_INIT makes init run even without key and IV.
// RAND_KEY sends key generation to control, and NO_PADDING fits the block size of 1.
constexpr unsigned long kStreamFlags =
    EVP_CIPH_NO_PADDING | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY;

// Each getter fills its pointer on the first request. cipher_gost89_free frees all four and resets
// them to null, so a later request builds them again.
EVP_CIPHER* g_cfb = nullptr;
EVP_CIPHER* g_cbc = nullptr;
EVP_CIPHER* g_cnt = nullptr;
EVP_CIPHER* g_cnt12 = nullptr;

}  // namespace

const EVP_CIPHER* cipher_gost89_cfb() {
    if (g_cfb == nullptr) {
        // CFB works byte by byte (block size 1) and meshes according to the state.
        g_cfb = makeCipher(NID_id_Gost28147_89, 1, EVP_CIPH_CFB_MODE | kStreamFlags, initDefault,
                           doCipher<TV_CRYPT_MODE_CFB>);
    }
    return g_cfb;
}

const EVP_CIPHER* cipher_gost89_cbc() {
    if (g_cbc == nullptr) {
        // CBC uses 8-byte blocks and leaves out NO_PADDING, so EVP applies its own padding;
        // doCipher never meshes for this mode.
        g_cbc = makeCipher(
            NID_gost89_cbc, 8,
            EVP_CIPH_CBC_MODE | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT | EVP_CIPH_RAND_KEY,
            initDefault, doCipher<TV_CRYPT_MODE_CBC>);
    }
    return g_cbc;
}

const EVP_CIPHER* cipher_gost89_cnt() {
    if (g_cnt == nullptr) {
        // The counter mode is flagged to EVP as OFB, a stream mode with block size 1.
        g_cnt = makeCipher(NID_gost89_cnt, 1, EVP_CIPH_OFB_MODE | kStreamFlags, initCnt,
                           doCipher<TV_CRYPT_MODE_CNT>);
    }
    return g_cnt;
}

const EVP_CIPHER* cipher_gost89_cnt_12() {
    if (g_cnt12 == nullptr) {
        g_cnt12 = makeCipher(NID_gost89_cnt_12, 1, EVP_CIPH_OFB_MODE | kStreamFlags, initCnt12,
                             doCipher<TV_CRYPT_MODE_CNT>);
    }
    return g_cnt12;
}

void cipher_gost89_free() {
    // EVP_CIPHER_meth_free accepts null, so pointers that were never built pass harmlessly.
    for (EVP_CIPHER** cipher : {&g_cfb, &g_cbc, &g_cnt, &g_cnt12}) {
        EVP_CIPHER_meth_free(*cipher);
        *cipher = nullptr;
    }
}
