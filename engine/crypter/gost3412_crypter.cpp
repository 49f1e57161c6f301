// Magma and Kuznyechik crypters (ECB, CBC, OFB, CFB, CTR and the two CTR-ACPKM ciphers). The key
// is also the TLSTREE root, so that GOST TLS 1.2 can switch to each record's key by ctrl.
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypter/crypter.h"
#include "crypto/id_maps.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// head must stay the first member, so the same block can be seen as a CrypterInst through
// crypterHead and as this type through instOf.
struct Gost3412Inst {
    CrypterInst head;
    size_t section;  // ACPKM section size; 0: none or the default
    tv_crypt_tlstree* tree;
};

LazyTable<CrypterOps> g_table;

Gost3412Inst* instOf(const CrypterObj* c) {
    return static_cast<Gost3412Inst*>(c->inst);
}

// Decides the algorithm: gost3412Algorithm treats every NID outside this list as Kuznyechik.
bool isMagma(int nid) {
    switch (nid) {
        case NID_magma_ecb:
        case NID_magma_ctr:
        case NID_magma_ofb:
        case NID_magma_cbc:
        case NID_magma_cfb:
        case NID_magma_ctr_acpkm:
            return true;
        default:
            return false;
    }
}

bool isAcpkm(int nid) {
    return nid == NID_magma_ctr_acpkm || nid == NID_kuznyechik_ctr_acpkm;
}

bool isKuznyechik(int nid) {
    switch (nid) {
        case NID_kuznyechik_ecb:
        case NID_kuznyechik_ctr:
        case NID_kuznyechik_ofb:
        case NID_kuznyechik_cbc:
        case NID_kuznyechik_cfb:
        case NID_kuznyechik_ctr_acpkm:
            return true;
        default:
            return false;
    }
}

// The NID is read from the context on each call rather than stored in the instance.
int nidOf(const CrypterObj* c) {
    return EVP_CIPHER_CTX_nid(crypterHead(c)->ctx);
}

const CrypterOps* gost3412Table();

void freeTree(Gost3412Inst* inst) {
    if (inst->tree != nullptr) {
        // The reset before the free clears the tree's root key.
        tv_crypt_tlstree_reset(inst->tree);
        tv_crypt_tlstree_free(inst->tree);
        inst->tree = nullptr;
    }
}

void gost3412Free(CrypterObj* c) {
    if (c == nullptr || c->inst == nullptr) {
        return;
    }
    // The tree goes first because crypterFreeHead releases the whole block, including the tree
    // pointer.
    freeTree(instOf(c));
    crypterFreeHead(c, sizeof(Gost3412Inst));
}

CrypterObj gost3412Clone(const CrypterObj* c, EVP_CIPHER_CTX* to) {
    CrypterObj made = crypterCloneBase(c, to, sizeof(Gost3412Inst));
    if (made.inst == nullptr) {
        return made;
    }
    Gost3412Inst* inst = instOf(&made);
    const Gost3412Inst* from = instOf(c);
    inst->section = from->section;
    // The tree is duplicated so the clone derives record keys on its own. If duplication fails,
    // the pointer is cleared so gost3412Free does not free it.
    if (from->tree != nullptr) {
        const int rc = tv_crypt_tlstree_dup(from->tree, &inst->tree);
        if (rc != TV_CRYPT_OK) {
            inst->tree = nullptr;
            TVENG_CRYPT_ERR(rc);
            gost3412Free(&made);
            return crypterNull();
        }
    }
    return made;
}

// Slot 10: the key becomes the TLSTREE root as well as the key of the next preparation.
int gost3412SetKey(CrypterObj* c, const uint8_t* key) {
    Gost3412Inst* inst = instOf(c);
    const int algorithm = c->ops->algorithm(c);
    // The reset comes before set_key, so the tree holds only the new root. If either step fails,
    // the kept key copy is not changed.
    int rc = tv_crypt_tlstree_reset(inst->tree);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_tlstree_set_key(inst->tree, key, inst->head.keyLength,
                                      tv_eng_tlstree_masks(algorithm));
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return tv_eng_crypter_set1_key(c, key);
}

// Slot 2: a given IV is both the initial IV (the base of TLSTREE record IVs) and the current one.
int gost3412Init(CrypterObj* c, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* ctx = crypterHead(c)->ctx;
    crypterRestart(c);
    int ok = 1;
    if (key != nullptr) {
        ok = c->ops->setKey(c, key);
    }
    const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
    // Both IVs are written because tlstreeCtrl builds each record IV from the original IV, while
    // data uses the current one.
    if (iv != nullptr && ivLength > 0) {
        std::memcpy(const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx)), iv,
                    static_cast<size_t>(ivLength));
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), iv, static_cast<size_t>(ivLength));
    }
    return ok == 1 ? 1 : 0;
}

// TLSTREE ctrl: the record key and IV for sequence number seq - decrement.
int tlstreeCtrl(CrypterObj* c, int decrement, const void* ptr) {
    Gost3412Inst* inst = instOf(c);
    // arg is the decrement: 0 for the given sequence number, 1 for the one before it.
    if (ptr == nullptr || (decrement != 0 && decrement != 1)) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(ptr);
    uint64_t seq = 0;
    // The first 8 bytes at ptr are read as a big-endian number. For example, 00 00 00 00 00 00 01
    // 02 gives 258, and with decrement 1 the result is 257.
    for (int i = 0; i < 8; ++i) {
        seq = (seq << 8) | bytes[i];
    }
    seq -= static_cast<uint64_t>(decrement);
    uint8_t key[32];
    // The 64-bit sequence number is passed to the derivation as its low and high 32-bit halves.
    const int rc = tv_crypt_tlstree_derive(inst->tree, static_cast<uint32_t>(seq),
                                           static_cast<uint32_t>(seq >> 32), key, sizeof key);
    if (rc != TV_CRYPT_OK) {
        OPENSSL_cleanse(key, sizeof key);
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // The common key setting: the TLSTREE root stays.
    const int ok = tv_eng_crypter_set1_key(c, key);
    // The local copy of the derived key is overwritten with random bytes, and cleansed instead if
    // that fails.
    if (RAND_bytes(key, sizeof key) != 1) {
        OPENSSL_cleanse(key, sizeof key);
    }
    EVP_CIPHER_CTX* ctx = inst->head.ctx;
    const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
    const unsigned char* initial = EVP_CIPHER_CTX_original_iv(ctx);
    unsigned char* current = EVP_CIPHER_CTX_iv_noconst(ctx);
    // The record IV is the original IV plus seq, added as big-endian numbers over ivLength bytes,
    // with the carry out of the top byte dropped. For example, original IV …00 FF plus seq 1 gives
    // …01 00.
    unsigned carry = 0;
    uint64_t addend = seq;
    for (int i = ivLength - 1; i >= 0; --i) {
        const unsigned sum = initial[i] + static_cast<unsigned>(addend & 0xff) + carry;
        current[i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
        addend >>= 8;
    }
    // The IV is updated even when setting the key failed; the result of setting the key is what is
    // returned.
    return ok;
}

int gost3412Ctrl(CrypterObj* c, int type, int arg, void* ptr) {
    switch (type) {
        case EVP_CTRL_KEY_MESH: {
            // Only the two CTR-ACPKM NIDs accept KEY_MESH.
            if (!isAcpkm(nidOf(c))) {
                TVENG_ERR(function_not_permitted);
                return 0;
            }
            Gost3412Inst* inst = instOf(c);
            // A positive arg with a null ptr sets the section size; arg 0 with a non-null ptr
            // reads it out as an int.
            if (arg > 0 && ptr == nullptr) {
                inst->section = static_cast<size_t>(arg);
                return 1;
            }
            if (arg == 0 && ptr != nullptr) {
                *static_cast<int*>(ptr) = static_cast<int>(inst->section);
                return 1;
            }
            TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        }
        case EVP_CTRL_TLSTREE:
            return tlstreeCtrl(c, arg, ptr);
        default:
            TVENG_ERR(unknown_ctrl);
            // An unknown ctrl returns -1, whereas a bad argument to a known ctrl returns 0.
            return -1;
    }
}

// The UKM is the initial IV followed by 8 zero bytes.
int gost3412ToAsn1(CrypterObj* c, ASN1_TYPE* type) {
    EVP_CIPHER_CTX* ctx = crypterHead(c)->ctx;
    const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
    // The buffer is sized for the largest IV plus 8 bytes, and its zero initialization supplies
    // the 8 trailing zero bytes.
    uint8_t ukm[EVP_MAX_IV_LENGTH + 8] = {};
    if (ivLength > 0) {
        std::memcpy(ukm, EVP_CIPHER_CTX_original_iv(ctx), static_cast<size_t>(ivLength));
    }
    return crypterPutUkm(type, ukm, ivLength + 8);
}

int gost3412FromAsn1(CrypterObj* c, ASN1_TYPE* type) {
    // Expects IV length plus 8 bytes, matching gost3412ToAsn1, and sets both the original and the
    // current IV.
    return crypterGetUkm(c, type, EVP_CIPHER_CTX_iv_length(crypterHead(c)->ctx) + 8, true);
}

int gost3412Algorithm(const CrypterObj* c) {
    return isMagma(nidOf(c)) ? TV_CRYPT_CIPHER_MAGMA : TV_CRYPT_CIPHER_KUZNYECHIK;
}

int gost3412ModeParams(const CrypterObj* c, tv_crypt_mode_params* params) {
    crypterContextParams(c, false, params);
    // Non-ACPKM modes pass a section size of 0.
    params->key_change =
        isAcpkm(nidOf(c)) ? TV_CRYPT_KEY_CHANGE_ACPKM : TV_CRYPT_KEY_CHANGE_DEFAULT;
    params->section_size = instOf(c)->section;
    return 1;
}

const CrypterOps* gost3412Table() {
    // The common slots come first, then the kind's own. Slot 10 is replaced, so init and the
    // common clone of the key both go through gost3412SetKey or the common setter as each chooses.
    return lazyTable(g_table, [](CrypterOps& ops) {
        fillCrypterBase(ops);
        ops.free = gost3412Free;
        ops.clone = gost3412Clone;
        ops.init = gost3412Init;
        ops.ctrl = gost3412Ctrl;
        ops.toAsn1 = gost3412ToAsn1;
        ops.fromAsn1 = gost3412FromAsn1;
        ops.algorithm = gost3412Algorithm;
        ops.modeParams = gost3412ModeParams;
        ops.setKey = gost3412SetKey;
    });
}

}  // namespace

CrypterObj tv_eng_gost3412_crypter_new(EVP_CIPHER_CTX* ctx, int nid) {
    const CrypterObj none = crypterNull();
    // NIDs routed here by default are checked; anything that is neither Magma nor Kuznyechik is
    // refused.
    if (!isMagma(nid) && !isKuznyechik(nid)) {
        TVENG_ERR(wrong_context);
        return none;
    }
    tv_crypt_ctx* crypt = tv_eng_get0_crypt();
    if (crypt == nullptr) {
        return none;
    }
    CrypterObj made = crypterMake(ctx, gost3412Table(), sizeof(Gost3412Inst));
    if (made.inst == nullptr) {
        return none;
    }
    Gost3412Inst* inst = instOf(&made);
    // The two CTR-ACPKM NIDs start with their own section sizes; every other NID starts with 0.
    inst->section = nid == NID_magma_ctr_acpkm ? 1024 : nid == NID_kuznyechik_ctr_acpkm ? 4096 : 0;
    // Every instance of this kind gets a tree, so gost3412SetKey can rely on it. If creation
    // fails, the pointer is cleared before gost3412Free runs.
    const int rc = tv_crypt_tlstree_new(crypt, &inst->tree);
    if (rc != TV_CRYPT_OK) {
        inst->tree = nullptr;
        TVENG_CRYPT_ERR(rc);
        gost3412Free(&made);
        return none;
    }
    return made;
}

}  // namespace tveng
