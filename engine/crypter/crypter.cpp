// The crypter's common part: key copy until the first data, preparation of the tv_crypt cipher,
// data calls, free and the head of a clone; and the choice of kind by cipher NID.
#include "crypter/crypter.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "crypto/id_maps.h"
#include "gost-common/gost_asn1.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

LazyTable<CrypterOps> g_baseTable;

// Frees only a block of head size. Each kind installs its own slot 0, which releases its extra
// fields and then passes its full instance size here.
void baseFree(CrypterObj* c) {
    crypterFreeHead(c, sizeof(CrypterInst));
}

// Clearing prepared makes the next update rebuild the cipher through crypterPrepare. The key copy
// stays, so the rebuild uses the same key with whatever IV and direction the context then has.
void dropCipher(CrypterInst* h) {
    crypterFreeCipher(h->cipher);
    h->cipher = nullptr;
    h->prepared = 0;
}

// keyLength must still equal the size used when the buffer was allocated, because the wipe covers
// exactly that many bytes.
void dropKey(CrypterInst* h) {
    if (h->key != nullptr) {
        OPENSSL_secure_clear_free(h->key, h->keyLength);
        h->key = nullptr;
    }
}

// Slot 2: the key through slot 10, the IV into the context's current IV. A key that cannot be
// kept fails the init here rather than at the first data.
int baseInit(CrypterObj* c, const uint8_t* key, const uint8_t* iv) {
    CrypterInst* h = crypterHead(c);
    // The restart comes first, so even a call with neither key nor IV makes the next data rebuild
    // the cipher.
    crypterRestart(c);
    int ok = 1;
    if (key != nullptr) {
        // The key goes through slot 10 so that a kind's own key hook runs. A failure there is
        // remembered, but the IV below is still copied.
        ok = c->ops->setKey(c, key);
    }
    if (iv != nullptr) {
        // Only the current IV is written here; the context's original IV is left as it was.
        const int ivLength = EVP_CIPHER_CTX_iv_length(h->ctx);
        if (ivLength > 0) {
            std::memcpy(EVP_CIPHER_CTX_iv_noconst(h->ctx), iv, static_cast<size_t>(ivLength));
        }
    }
    // Any result from slot 10 other than 1 becomes 0.
    return ok == 1 ? 1 : 0;
}

}  // namespace

// Fills only slots 0, 2, 3, 9 and 10. The kinds call this first and then overwrite or add slots,
// so a slot set here stays unless a kind replaces it.
void fillCrypterBase(CrypterOps& ops) {
    ops.free = baseFree;
    ops.init = baseInit;
    ops.update = tv_eng_crypter_cipher_update;
    ops.setCipher = tv_eng_crypter_set0_cipher;
    ops.setKey = tv_eng_crypter_set1_key;
}

// The null object carries the common table with no instance. Callers detect failure by a null
// inst, as crypterMake's callers do.
CrypterObj crypterNull() {
    return CrypterObj{lazyTable(g_baseTable, fillCrypterBase), nullptr};
}

void* crypterInstNew(EVP_CIPHER_CTX* ctx, size_t size) {
    // Zeroed memory means key, cipher and prepared start empty, and a kind's appended fields start
    // at zero.
    auto* h = static_cast<CrypterInst*>(OPENSSL_zalloc(size));
    if (h == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    h->ctx = ctx;
    const int keyLength = EVP_CIPHER_CTX_key_length(ctx);
    // A context reporting no positive key length falls back to 32 bytes; for example 0 gives 32.
    // This length sizes every later key copy and every call to the cipher's init.
    h->keyLength = keyLength > 0 ? static_cast<size_t>(keyLength) : 32;
    return h;
}

CrypterObj crypterMake(EVP_CIPHER_CTX* ctx, const CrypterOps* ops, size_t size) {
    // A missing table returns the null object without allocating anything.
    if (ops == nullptr) {
        return crypterNull();
    }
    void* inst = crypterInstNew(ctx, size);
    if (inst == nullptr) {
        return crypterNull();
    }
    return CrypterObj{ops, inst};
}

CrypterObj crypterCloneBase(const CrypterObj* from, EVP_CIPHER_CTX* to, size_t size) {
    CrypterObj made = crypterMake(to, from->ops, size);
    if (made.inst == nullptr) {
        return made;
    }
    // On failure the new crypter is released through its own slot 0. That slot copes with a
    // half-filled instance because the kind's fields are still zero at that point.
    if (crypterCloneHead(crypterHead(from), &made) != 1) {
        made.ops->free(&made);
        return crypterNull();
    }
    return made;
}

void crypterFreeCipher(tv_crypt_cipher* cipher) {
    if (cipher != nullptr) {
        // The reset comes before the free so the cipher's state is cleared first.
        tv_crypt_cipher_reset(cipher);
        tv_crypt_cipher_free(cipher);
    }
}

void crypterFreeHead(CrypterObj* c, size_t size) {
    // Setting inst to null at the end makes a second call return here without doing anything.
    if (c == nullptr || c->inst == nullptr) {
        return;
    }
    CrypterInst* h = crypterHead(c);
    dropCipher(h);
    dropKey(h);
    OPENSSL_clear_free(h, size);
    c->inst = nullptr;
}

int crypterCloneHead(const CrypterInst* from, CrypterObj* to) {
    // The common key setting: a kind's own (TLSTREE re-arming) must not run for a copy.
    if (from->key != nullptr && tv_eng_crypter_set1_key(to, from->key) != 1) {
        return 0;
    }
    // An unprepared source passes on only its key. The copy then prepares its own cipher on its
    // first data, from its own context.
    if (from->prepared != 0 && from->cipher != nullptr) {
        tv_crypt_cipher* copy = nullptr;
        const int rc = tv_crypt_cipher_dup(from->cipher, &copy);
        if (rc != TV_CRYPT_OK) {
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
        // On success, slot 9 owns the duplicate. On failure it is still ours and is freed here.
        if (to->ops->setCipher(to, copy, from->encrypting) != 1) {
            crypterFreeCipher(copy);
            return 0;
        }
    }
    return 1;
}

int crypterPrepare(CrypterObj* c) {
    CrypterInst* h = crypterHead(c);
    tv_crypt_ctx* crypt = tv_eng_get0_crypt();
    if (crypt == nullptr) {
        return 0;
    }
    tv_crypt_mode_params params{};
    // Slot 8 fills the mode parameters and slot 7, below, picks the algorithm. Both come from the
    // kind, so the common table alone cannot prepare.
    if (c->ops->modeParams(c, &params) != 1) {
        return 0;
    }
    // The direction is read from the context at this moment, not at init, and is stored beside the
    // cipher by slot 9.
    const int encrypting = EVP_CIPHER_CTX_encrypting(h->ctx) != 0 ? 1 : 0;
    tv_crypt_cipher* cipher = nullptr;
    int rc = tv_crypt_cipher_new(crypt, c->ops->algorithm(c), &cipher);
    if (rc == TV_CRYPT_OK) {
        rc = encrypting != 0 ? tv_crypt_cipher_encrypt_init(cipher, h->key, h->keyLength, &params)
                             : tv_crypt_cipher_decrypt_init(cipher, h->key, h->keyLength, &params);
    }
    if (rc != TV_CRYPT_OK) {
        crypterFreeCipher(cipher);
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // After this succeeds, slot 9 owns the cipher and prepared is set, so later updates skip
    // preparation.
    if (c->ops->setCipher(c, cipher, encrypting) != 1) {
        crypterFreeCipher(cipher);
        return 0;
    }
    return 1;
}

void crypterRestart(CrypterObj* c) {
    CrypterInst* h = crypterHead(c);
    // Before the first data there is no cipher, so there is nothing to drop.
    if (h->prepared != 0) {
        dropCipher(h);
    }
}

void crypterContextParams(const CrypterObj* c, bool gost89, tv_crypt_mode_params* params) {
    EVP_CIPHER_CTX* ctx = crypterHead(c)->ctx;
    *params = tv_crypt_mode_params{};
    // The parameters are cleared first, so key_change and section_size start at zero for the kind
    // to fill in after this call.
    params->mode = tv_eng_cipher_mode_to_crypt(EVP_CIPHER_CTX_flags(ctx), gost89);
    // This is the current IV, which init, crypterGetUkm or a TLSTREE ctrl may have set, not the
    // original IV.
    params->iv = EVP_CIPHER_CTX_iv(ctx);
    params->iv_length = static_cast<size_t>(EVP_CIPHER_CTX_iv_length(ctx));
}

int crypterPutSequence(ASN1_TYPE* type, unsigned char* der, int length) {
    ASN1_STRING* sequence = ASN1_STRING_new();
    // The type is checked only after allocation, so this single error path frees both the new
    // string and the DER. The DER is therefore consumed in every case.
    if (sequence == nullptr || type == nullptr) {
        ASN1_STRING_free(sequence);
        OPENSSL_free(der);
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    // set0 hands the DER buffer to the string, and ASN1_TYPE_set frees any earlier value held by
    // type.
    ASN1_STRING_set0(sequence, der, length);
    ASN1_TYPE_set(type, V_ASN1_SEQUENCE, sequence);
    return 1;
}

const ASN1_STRING* crypterSequenceOf(const ASN1_TYPE* type) {
    if (type == nullptr || ASN1_TYPE_get(type) != V_ASN1_SEQUENCE ||
        type->value.sequence == nullptr) {
        return nullptr;
    }
    return type->value.sequence;
}

int crypterPutUkm(ASN1_TYPE* type, const uint8_t* ukm, int length) {
    Gost2015CipherParamsPtr params(GOST2015_CIPHER_PARAMS_new());
    if (params == nullptr || ASN1_OCTET_STRING_set(params->ukm, ukm, length) != 1) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_GOST2015_CIPHER_PARAMS(params.get(), &der);
    if (derLength <= 0) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return -1;
    }
    // Any failure, including a 0 from crypterPutSequence, is reported as -1.
    return crypterPutSequence(type, der, derLength) == 1 ? 1 : -1;
}

int crypterGetUkm(const CrypterObj* c, const ASN1_TYPE* type, int ukmLength, bool original) {
    const CrypterInst* head = crypterHead(c);
    const ASN1_STRING* sequence = crypterSequenceOf(type);
    if (sequence == nullptr) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return -1;
    }
    // Once prepared, the cipher has already been built from the current IV, so new parameters are
    // refused.
    if (head->prepared != 0) {
        TVENG_ERR(wrong_context);
        return -1;
    }
    const unsigned char* cursor = sequence->data;
    Gost2015CipherParamsPtr params(d2i_GOST2015_CIPHER_PARAMS(nullptr, &cursor, sequence->length));
    if (params == nullptr) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // The UKM must have exactly the length the caller expects. For a Kuznyechik OMAC crypter that
    // is its whole 16-byte IV.
    if (params->ukm == nullptr || params->ukm->length != ukmLength) {
        TVENG_ERR(invalid_iv_length);
        return 0;
    }
    EVP_CIPHER_CTX* ctx = head->ctx;
    const int ivLength = EVP_CIPHER_CTX_iv_length(ctx);
    // Only the first ivLength bytes of the UKM are copied. With a Magma/Kuznyechik crypter the UKM
    // is IV length plus 8 bytes, and the trailing 8 bytes are ignored.
    if (ivLength > 0) {
        const auto length = static_cast<size_t>(ivLength);
        if (original) {
            // OpenSSL exposes the original IV only as const, so the cast is needed to overwrite
            // it.
            std::memcpy(const_cast<unsigned char*>(EVP_CIPHER_CTX_original_iv(ctx)),
                        params->ukm->data, length);
        }
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), params->ukm->data, length);
    }
    return 1;
}

CrypterObj tv_eng_crypter_new(EVP_CIPHER_CTX* ctx, int nid) {
    // The listed GOST 28147-89 NIDs and the two OMAC NIDs each get their own kind. Every other NID
    // goes to the Magma/Kuznyechik kind, which raises an error for NIDs it does not know.
    switch (nid) {
        case NID_id_Gost28147_89:
        case NID_gost89_cnt:
        case NID_gost89_cnt_12:
        case NID_gost89_cbc:
        case NID_gost89_ecb:
            return tv_eng_gost89_crypter_new(ctx, nid);
        case NID_magma_ctr_acpkm_omac:
        case NID_kuznyechik_ctr_acpkm_omac:
            return tv_eng_gost3412_omac_crypter_new(ctx, nid);
        default:
            return tv_eng_gost3412_crypter_new(ctx, nid);
    }
}

int tv_eng_crypter_set1_key(CrypterObj* c, const uint8_t* key) {
    CrypterInst* h = crypterHead(c);
    // A changed key makes any built cipher stale, so the cipher is dropped and rebuilt on the next
    // data.
    if (h->prepared != 0) {
        dropCipher(h);
    }
    // The secure buffer is allocated once and reused across key changes. Its size is keyLength,
    // which was fixed when the instance was created.
    if (h->key == nullptr) {
        h->key = static_cast<uint8_t*>(OPENSSL_secure_zalloc(h->keyLength));
        if (h->key == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
    }
    // Exactly keyLength bytes are read, so the caller's key must be at least that long.
    std::memcpy(h->key, key, h->keyLength);
    return 1;
}

int tv_eng_crypter_set0_cipher(CrypterObj* c, tv_crypt_cipher* cipher, int encrypting) {
    CrypterInst* h = crypterHead(c);
    // Passing the cipher already held keeps it; a different cipher replaces the old one, which is
    // freed. Either way this function takes ownership.
    if (h->cipher != nullptr && h->cipher != cipher) {
        dropCipher(h);
    }
    h->cipher = cipher;
    h->encrypting = encrypting;
    h->prepared = 1;
    return 1;
}

int tv_eng_crypter_cipher_update(CrypterObj* c, uint8_t* out, const uint8_t* in, size_t length) {
    CrypterInst* h = crypterHead(c);
    // The cipher is prepared lazily on the first data after an init, so the IV and direction in
    // effect at that moment are the ones used.
    if (h->prepared == 0 && crypterPrepare(c) != 1) {
        return 0;
    }
    int rc = TV_CRYPT_OK;
    // Coinciding buffers use the in-place calls.
    if (in == out) {
        rc = h->encrypting != 0 ? tv_crypt_cipher_encrypt_inplace(h->cipher, out, length)
                                : tv_crypt_cipher_decrypt_inplace(h->cipher, out, length);
    } else {
        rc = h->encrypting != 0 ? tv_crypt_cipher_encrypt(h->cipher, in, out, length)
                                : tv_crypt_cipher_decrypt(h->cipher, in, out, length);
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // Returns 1 or 0, not a byte count, unlike the OMAC kind's slot 3.
    return 1;
}

}  // namespace tveng
