// GOST 28147-89 crypters (gost89 CFB, gost89-cnt, gost89-cnt-12, gost89-cbc, gost89-ecb): the S-box
// parameter set travels in the ASN.1 parameters; CryptoPro key meshing unless switched off (or the
// set has none).
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>

#include "crypter/crypter.h"
#include "crypto/id_maps.h"
#include "gost-common/gost_asn1.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// Per-context state: the shared crypter head followed by the GOST 28147-89 settings. crypterMake,
// crypterCloneBase and crypterFreeHead are each given sizeof(Gost89Inst), so the head and these
// fields sit in one block.
struct Gost89Inst {
    CrypterInst head;
    // Set to -1 by the constructor; EVP_CTRL_KEY_MESH stores its arg here unchanged. Any negative
    // arg therefore behaves like the default.
    int meshing;   // -1 default, 0 off, > 0 section size
    // Starts as the NID the constructor picks. gost89FromAsn1 may replace it with any set that
    // knownParamSet accepts.
    int paramNid;  // S-box parameter set
};

LazyTable<CrypterOps> g_table;

Gost89Inst* instOf(const CrypterObj* c) {
    return static_cast<Gost89Inst*>(c->inst);
}

const CrypterOps* gost89Table();

void gost89Free(CrypterObj* c) {
    crypterFreeHead(c, sizeof(Gost89Inst));
}

// crypterCloneBase copies the shared head, and the two GOST fields are copied here. A copied
// context therefore keeps the source's meshing choice and parameter set. A null inst means the
// base copy failed, and it is returned as it is.
CrypterObj gost89Clone(const CrypterObj* c, EVP_CIPHER_CTX* to) {
    CrypterObj made = crypterCloneBase(c, to, sizeof(Gost89Inst));
    if (made.inst == nullptr) {
        return made;
    }
    Gost89Inst* inst = instOf(&made);
    const Gost89Inst* from = instOf(c);
    inst->meshing = from->meshing;
    inst->paramNid = from->paramNid;
    return made;
}

// Only EVP_CTRL_KEY_MESH is handled, and every other control answers -1. arg is stored without
// checks: 0 turns meshing off, and 1024 asks for 1024-byte sections.
int gost89Ctrl(CrypterObj* c, int type, int arg, void* /*ptr*/) {
    if (type == EVP_CTRL_KEY_MESH) {
        instOf(c)->meshing = arg;
        return 1;
    }
    return -1;
}

// Builds DER GOST cipher parameters from the context's current IV and the parameter-set OID, then
// hands them to crypterPutSequence. The IV is read at call time, so it is whatever IV the context
// holds then.
int gost89ToAsn1(CrypterObj* c, ASN1_TYPE* type) {
    const Gost89Inst* inst = instOf(c);
    EVP_CIPHER_CTX* ctx = inst->head.ctx;
    GostCipherParamsPtr params(GOST_CIPHER_PARAMS_new());
    if (params == nullptr || ASN1_OCTET_STRING_set(params->iv, EVP_CIPHER_CTX_iv(ctx),
                                                   EVP_CIPHER_CTX_iv_length(ctx)) != 1) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // Whatever object the new params hold is freed before the object for paramNid replaces it.
    ASN1_OBJECT_free(params->enc_param_set);
    params->enc_param_set = OBJ_nid2obj(inst->paramNid);
    unsigned char* der = nullptr;
    const int length = i2d_GOST_CIPHER_PARAMS(params.get(), &der);
    if (length <= 0) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    return crypterPutSequence(type, der, length) == 1 ? 1 : -1;
}

// Parameter sets accepted from ASN.1: the test set, CryptoPro A to D and TC26 Z. Any other OID is
// refused, including one that OBJ_obj2nid maps to NID_undef.
bool knownParamSet(int nid) {
    switch (nid) {
        case NID_id_Gost28147_89_TestParamSet:
        case NID_id_Gost28147_89_CryptoPro_A_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_B_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_C_ParamSet:
        case NID_id_Gost28147_89_CryptoPro_D_ParamSet:
        case NID_id_tc26_gost_28147_param_Z:
            return true;
        default:
            return false;
    }
}

// Checks run in order: the value must be a sequence that decodes, the context must not be
// prepared, the IV length must equal the context's, and the set must be known. The NID and IV are
// written only after all of these pass, so a failure leaves the context as it was.
int gost89FromAsn1(CrypterObj* c, ASN1_TYPE* type) {
    Gost89Inst* inst = instOf(c);
    const ASN1_STRING* sequence = crypterSequenceOf(type);
    if (sequence == nullptr) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    const unsigned char* cursor = sequence->data;
    GostCipherParamsPtr params(d2i_GOST_CIPHER_PARAMS(nullptr, &cursor, sequence->length));
    if (params == nullptr) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    // A nonzero prepared flag refuses the change even when the parameters decoded.
    if (inst->head.prepared != 0) {
        TVENG_ERR(wrong_context);
        return -1;
    }
    EVP_CIPHER_CTX* ctx = inst->head.ctx;
    const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
    if (params->iv == nullptr || params->iv->length != ivLength) {
        TVENG_ERR(invalid_iv_length);
        return -1;
    }
    const int nid = OBJ_obj2nid(params->enc_param_set);
    if (!knownParamSet(nid)) {
        TVENG_ERR(invalid_cipher_param_oid);
        return -1;
    }
    inst->paramNid = nid;
    // A zero-length IV, as the ECB cipher has, leaves nothing to copy.
    if (ivLength > 0) {
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), params->iv->data,
                    static_cast<size_t>(ivLength));
    }
    return 1;
}

// Maps the current parameter-set NID to the tv_crypt algorithm, so the S-box follows the latest
// gost89FromAsn1.
int gost89Algorithm(const CrypterObj* c) {
    return tv_eng_cipher_param_nid_to_crypt(instOf(c)->paramNid);
}

// Examples: meshing -1 with set A gives the default key change and section size 0. Meshing -1 with
// the test set gives none. Meshing 0 gives none whatever the set. Meshing 1024 gives the default
// key change with section size 1024.
int gost89ModeParams(const CrypterObj* c, tv_crypt_mode_params* params) {
    const Gost89Inst* inst = instOf(c);
    crypterContextParams(c, true, params);
    // The test parameter set has no key meshing of its own (RFC 4357); the others mesh.
    const bool meshing = inst->meshing > 0 ||
                         (inst->meshing < 0 && inst->paramNid != NID_id_Gost28147_89_TestParamSet);
    params->key_change = meshing ? TV_CRYPT_KEY_CHANGE_DEFAULT : TV_CRYPT_KEY_CHANGE_NONE;
    params->section_size = inst->meshing > 0 ? static_cast<size_t>(inst->meshing) : 0;
    return 1;
}

// lazyTable fills the shared table once: the base slots come first, then the GOST-specific ones
// replace them.
const CrypterOps* gost89Table() {
    return lazyTable(g_table, [](CrypterOps& ops) {
        fillCrypterBase(ops);
        ops.free = gost89Free;
        ops.clone = gost89Clone;
        ops.ctrl = gost89Ctrl;
        ops.toAsn1 = gost89ToAsn1;
        ops.fromAsn1 = gost89FromAsn1;
        ops.algorithm = gost89Algorithm;
        ops.modeParams = gost89ModeParams;
    });
}

}  // namespace

// The default set follows the cipher NID: gost89-cnt uses CryptoPro A, and the other four accepted
// NIDs use TC26 Z. Any other NID is refused with wrong_context. Meshing starts at -1, so it
// follows the set until a control changes it.
CrypterObj tv_eng_gost89_crypter_new(EVP_CIPHER_CTX* ctx, int nid) {
    const CrypterObj none = crypterNull();
    int paramNid = NID_id_tc26_gost_28147_param_Z;
    switch (nid) {
        case NID_gost89_cnt:
            paramNid = NID_id_Gost28147_89_CryptoPro_A_ParamSet;
            break;
        case NID_id_Gost28147_89:
        case NID_gost89_cnt_12:
        case NID_gost89_cbc:
        case NID_gost89_ecb:
            break;
        default:
            TVENG_ERR(wrong_context);
            return none;
    }
    // A null inst means crypterMake failed, and an empty crypter is returned.
    CrypterObj made = crypterMake(ctx, gost89Table(), sizeof(Gost89Inst));
    if (made.inst == nullptr) {
        return none;
    }
    Gost89Inst* inst = instOf(&made);
    inst->meshing = -1;
    inst->paramNid = paramNid;
    return made;
}

}  // namespace tveng
