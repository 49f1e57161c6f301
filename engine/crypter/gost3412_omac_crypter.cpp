// CTR-ACPKM-OMAC crypters (magma- and kuznyechik-ctr-acpkm-omac): encryption with an
// authentication tag for CMS. KDF_TREE splits the key into a CTR-ACPKM key and an OMAC key; the
// tag is the OMAC of the plaintext, encrypted with the continuing key stream.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "crypter/crypter.h"
#include "crypto/id_maps.h"
#include "tv/openssl_handles.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The CMS unprotected attribute that carries the tag.
constexpr const char* kTagAttributeOid = "1.2.643.7.1.0.6.1.1";
// Bounds the tag buffer; the longest tag, Kuznyechik's, is 16 bytes.
constexpr size_t kMaxTag = 16;

// head must stay the first member so crypterHead and instOf share one block.
struct OmacInst {
    CrypterInst head;
    size_t section;        // ACPKM section size
    tv_crypt_cipher* mac;  // OMAC of the plaintext, made at preparation
    size_t tagLength;      // 8 (Magma) or 16 (Kuznyechik)
    uint8_t tag[kMaxTag];  // made by encryption, or expected by decryption
};

LazyTable<CrypterOps> g_table;

OmacInst* instOf(const CrypterObj* c) {
    return static_cast<OmacInst*>(c->inst);
}

const CrypterOps* omacTable();

void freeMac(OmacInst* inst) {
    crypterFreeCipher(inst->mac);
    // Clearing the pointer lets omacInit, prepare and free each call this without freeing the same
    // MAC twice.
    inst->mac = nullptr;
}

void omacFree(CrypterObj* c) {
    if (c == nullptr || c->inst == nullptr) {
        return;
    }
    freeMac(instOf(c));
    crypterFreeHead(c, sizeof(OmacInst));
}

// A clone carries the tag: a copied context verifies or reports the same tag as its source.
CrypterObj omacClone(const CrypterObj* c, EVP_CIPHER_CTX* to) {
    CrypterObj made = crypterCloneBase(c, to, sizeof(OmacInst));
    if (made.inst == nullptr) {
        return made;
    }
    OmacInst* inst = instOf(&made);
    const OmacInst* from = instOf(c);
    inst->section = from->section;
    inst->tagLength = from->tagLength;
    // The whole buffer is copied, including bytes beyond tagLength.
    std::memcpy(inst->tag, from->tag, sizeof inst->tag);
    // The MAC is duplicated so the clone continues the same running OMAC over the data seen so
    // far.
    if (from->mac != nullptr) {
        const int rc = tv_crypt_cipher_dup(from->mac, &inst->mac);
        if (rc != TV_CRYPT_OK) {
            inst->mac = nullptr;
            TVENG_CRYPT_ERR(rc);
            omacFree(&made);
            return crypterNull();
        }
    }
    return made;
}

// Slot 2: a new key drops the MAC of the previous one.
int omacInit(CrypterObj* c, const uint8_t* key, const uint8_t* iv) {
    if (key != nullptr) {
        // Only a new key drops the MAC. An IV-only init keeps it until the next preparation
        // replaces it.
        freeMac(instOf(c));
    }
    // The common table's slot 2 restarts the cipher and then calls this table's slot 10, which is
    // the common key setter.
    const CrypterOps* base = crypterNull().ops;
    if (base == nullptr) {
        return 0;
    }
    return base->init(c, key, iv);
}

int omacAlgorithm(const CrypterObj* c) {
    return EVP_CIPHER_CTX_nid(crypterHead(c)->ctx) == NID_magma_ctr_acpkm_omac
               ? TV_CRYPT_CIPHER_MAGMA
               : TV_CRYPT_CIPHER_KUZNYECHIK;
}

int omacModeParams(const CrypterObj* c, tv_crypt_mode_params* params) {
    crypterContextParams(c, false, params);
    params->key_change = TV_CRYPT_KEY_CHANGE_ACPKM;
    params->section_size = instOf(c)->section;
    return 1;
}

// First use: K = KDF_TREE(key, "kdf tree", seed), CTR-ACPKM under K[0..32), OMAC under K[32..64).
// The context IV is IV (n/2 bytes) || seed (8 bytes).
int tv_eng_gost3412_omac_crypter_prepare_cipher(CrypterObj* c) {
    OmacInst* inst = instOf(c);
    EVP_CIPHER_CTX* ctx = inst->head.ctx;
    tv_crypt_ctx* crypt = tv_eng_get0_crypt();
    if (crypt == nullptr) {
        return 0;
    }
    const int algorithm = c->ops->algorithm(c);
    // half is the length of the IV part: 4 bytes for Magma and 8 for Kuznyechik. The context IV
    // must be that plus the 8-byte seed, so 12 or 16 bytes.
    const size_t half = algorithm == TV_CRYPT_CIPHER_MAGMA ? 4 : 8;
    if (static_cast<size_t>(EVP_CIPHER_CTX_iv_length(ctx)) != half + 8) {
        TVENG_ERR(invalid_iv_length);
        return 0;
    }
    // The label is the 8 characters "kdf tree" plus a zero byte, followed at offset 9 by the seed
    // copied from the IV tail, for 17 bytes in all.
    uint8_t label[17] = {'k', 'd', 'f', ' ', 't', 'r', 'e', 'e', 0};
    std::memcpy(label + 9, EVP_CIPHER_CTX_iv(ctx) + half, 8);
    uint8_t k[64];
    tv_crypt_cipher* mac = nullptr;
    tv_crypt_cipher* cipher = nullptr;
    tv_crypt_mode_params params{};
    omacModeParams(c, &params);
    // Mode parameters come from the context, but the IV length is cut to half so only the IV part
    // reaches CTR-ACPKM.
    params.iv_length = half;
    const tv_crypt_mac_params macParams{TV_CRYPT_MAC_DEFAULT, 0, 0, nullptr, 0};
    const int encrypting = EVP_CIPHER_CTX_encrypting(ctx) != 0 ? 1 : 0;
    // KDF_TREE yields 64 bytes: the first 32 key the cipher, the last 32 key the MAC. A missing
    // key is passed with length 0.
    int rc = tv_crypt_kdf_tree(crypt, inst->head.key,
                               inst->head.key != nullptr ? inst->head.keyLength : 0, label,
                               sizeof label, 1, 64, 0, 64, k);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_cipher_new(crypt, algorithm, &mac);
    }
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_cipher_new(crypt, algorithm, &cipher);
    }
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_init(mac, k + 32, 32, &macParams);
    }
    if (rc == TV_CRYPT_OK) {
        rc = encrypting != 0 ? tv_crypt_cipher_encrypt_init(cipher, k, 32, &params)
                             : tv_crypt_cipher_decrypt_init(cipher, k, 32, &params);
    }
    // The derived keys are overwritten with random bytes, or cleansed if that fails, on both the
    // success and failure paths.
    if (RAND_bytes(k, sizeof k) != 1) {
        OPENSSL_cleanse(k, sizeof k);
    }
    if (rc != TV_CRYPT_OK) {
        crypterFreeCipher(mac);
        crypterFreeCipher(cipher);
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // Slot 9 takes the cipher first. Only after that succeeds is the new MAC attached, replacing
    // any earlier one.
    if (c->ops->setCipher(c, cipher, encrypting) != 1) {
        crypterFreeCipher(mac);
        crypterFreeCipher(cipher);
        return 0;
    }
    freeMac(inst);
    inst->mac = mac;
    return 1;
}

// End of data: encryption makes the tag, decryption checks the expected one (0 or -1).
int omacFinal(OmacInst* inst) {
    // length starts at tagLength and is passed as the output size to mac_final.
    tv_crypt_cipher* cipher = inst->head.cipher;
    size_t length = inst->tagLength;
    if (inst->head.encrypting != 0) {
        int rc = tv_crypt_mac_final(inst->mac, inst->tag, &length);
        if (rc == TV_CRYPT_OK) {
            // The tag is encrypted with the continuing key stream, so the stored and reported tag
            // is the encrypted form.
            rc = tv_crypt_cipher_encrypt_inplace(cipher, inst->tag, inst->tagLength);
        }
        if (rc != TV_CRYPT_OK) {
            TVENG_CRYPT_ERR(rc);
            return -1;
        }
        return 0;
    }
    uint8_t computed[kMaxTag];
    // The expected tag arrives encrypted, so it is decrypted in place first. This leaves the
    // plaintext tag in inst->tag.
    int rc = tv_crypt_cipher_decrypt_inplace(cipher, inst->tag, inst->tagLength);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_mac_final(inst->mac, computed, &length);
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return -1;
    }
    // The comparison takes constant time over tagLength bytes. A mismatch returns -1, like any
    // other failure.
    const bool same = CRYPTO_memcmp(computed, inst->tag, inst->tagLength) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return same ? 0 : -1;
}

// Slot 3 with the return convention of a custom cipher: bytes written, or -1.
int tv_eng_gost3412_omac_crypter_cipher_update(CrypterObj* c, uint8_t* out, const uint8_t* in,
                                               size_t length) {
    OmacInst* inst = instOf(c);
    // Lengths are capped at INT_MAX because the byte count is returned as an int.
    if (length > static_cast<size_t>(INT_MAX)) {
        TVENG_ERR(crypt_invalid_length);
        return -1;
    }
    if (inst->head.prepared == 0 && tv_eng_gost3412_omac_crypter_prepare_cipher(c) != 1) {
        return -1;
    }
    // A prepared crypter without a MAC cannot make or check a tag, so it is refused.
    if (inst->mac == nullptr) {
        TVENG_ERR(wrong_context);
        return -1;
    }
    tv_crypt_cipher* cipher = inst->head.cipher;
    if (in != nullptr && length != 0) {
        int rc = TV_CRYPT_OK;
        if (inst->head.encrypting != 0) {
            // When encrypting, the MAC covers the plaintext before encryption, since in-place
            // encryption would overwrite it.
            rc = tv_crypt_mac_update(inst->mac, in, length);
            if (rc == TV_CRYPT_OK) {
                rc = in == out ? tv_crypt_cipher_encrypt_inplace(cipher, out, length)
                               : tv_crypt_cipher_encrypt(cipher, in, out, length);
            }
        } else {
            // When decrypting, the data is decrypted first and the MAC then runs over the
            // plaintext written to out.
            rc = in == out ? tv_crypt_cipher_decrypt_inplace(cipher, out, length)
                           : tv_crypt_cipher_decrypt(cipher, in, out, length);
            if (rc == TV_CRYPT_OK) {
                rc = tv_crypt_mac_update(inst->mac, out, length);
            }
        }
        if (rc != TV_CRYPT_OK) {
            TVENG_CRYPT_ERR(rc);
            return -1;
        }
        return static_cast<int>(length);
    }
    // A null input with length 0 is the final call. It writes no bytes and returns 0, or -1 when
    // the tag is wrong.
    if (in == nullptr && length == 0) {
        return omacFinal(inst);
    }
    // A null input with a length gives -1; a non-null input with length 0 writes nothing and gives
    // 0.
    return in == nullptr ? -1 : 0;
}

// The tag attribute of a CMS unprotected-attribute stack: read (arg 0) or add (arg non-zero).
int tagAttributeCtrl(OmacInst* inst, int arg, void* ptr) {
    auto* attributes = static_cast<STACK_OF(X509_ATTRIBUTE)*>(ptr);
    // The OID is parsed from its dotted text form on each call, with 1 meaning numeric form only.
    openssl::Asn1ObjectPtr oid(OBJ_txt2obj(kTagAttributeOid, 1));
    if (oid == nullptr || attributes == nullptr) {
        return -1;
    }
    // A non-zero arg appends the current tag as an OCTET STRING attribute to the given stack.
    if (arg != 0) {
        STACK_OF(X509_ATTRIBUTE)* target = attributes;
        return X509at_add1_attr_by_OBJ(&target, oid.get(), V_ASN1_OCTET_STRING, inst->tag,
                                       static_cast<int>(inst->tagLength)) != nullptr
                   ? 1
                   : -1;
    }
    const int at = X509at_get_attr_by_OBJ(attributes, oid.get(), -1);
    // The attribute must occur exactly once: a second match found after position at counts as
    // absent and gives 0.
    if (at < 0 || X509at_get_attr_by_OBJ(attributes, oid.get(), at) >= 0) {
        return 0;
    }
    X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, at);
    // The attribute must hold a single value.
    if (attribute == nullptr || X509_ATTRIBUTE_count(attribute) != 1) {
        return 0;
    }
    const auto* value = static_cast<const ASN1_OCTET_STRING*>(
        X509_ATTRIBUTE_get0_data(attribute, 0, V_ASN1_OCTET_STRING, nullptr));
    // The value must be an OCTET STRING of exactly tagLength bytes.
    if (value == nullptr || static_cast<size_t>(ASN1_STRING_length(value)) != inst->tagLength) {
        return 0;
    }
    std::memcpy(inst->tag, ASN1_STRING_get0_data(value), inst->tagLength);
    return 1;
}

int omacCtrl(CrypterObj* c, int type, int arg, void* ptr) {
    OmacInst* inst = instOf(c);
    switch (type) {
        case EVP_CTRL_AEAD_GET_TAG:
            // The caller must request exactly this cipher's tag length, 8 or 16.
            if (ptr == nullptr || arg < 0 || static_cast<size_t>(arg) != inst->tagLength) {
                return 0;
            }
            std::memcpy(ptr, inst->tag, inst->tagLength);
            return 1;
        case EVP_CTRL_AEAD_SET_TAG:
            // The tag field is fixed: only a tag of this cipher's length is taken.
            if (ptr == nullptr || arg < 0 || static_cast<size_t>(arg) != inst->tagLength) {
                return 0;
            }
            std::memcpy(inst->tag, ptr, inst->tagLength);
            return 1;
        case 22:  // tag length
            // This ctrl only reads: arg must be 0 and ptr must point to an int.
            if (arg != 0 || ptr == nullptr) {
                return 0;
            }
            *static_cast<int*>(ptr) = static_cast<int>(inst->tagLength);
            return 1;
        case EVP_CTRL_KEY_MESH:
            // Same convention as the Magma/Kuznyechik kind: a positive arg sets the section size,
            // arg 0 with a pointer reads it. Here bad arguments return 0 without raising an error.
            if (arg > 0 && ptr == nullptr) {
                inst->section = static_cast<size_t>(arg);
                return 1;
            }
            if (arg == 0 && ptr != nullptr) {
                *static_cast<int*>(ptr) = static_cast<int>(inst->section);
                return 1;
            }
            return 0;
        case EVP_CTRL_PROCESS_UNPROTECTED:
            return tagAttributeCtrl(inst, arg, ptr);
        default:
            // Unknown ctrls return 0 here, not -1.
            return 0;
    }
}

int omacToAsn1(CrypterObj* c, ASN1_TYPE* type) {
    EVP_CIPHER_CTX* ctx = crypterHead(c)->ctx;
    // The UKM is the whole current IV, IV part and seed together, with no trailing zero bytes.
    return crypterPutUkm(type, EVP_CIPHER_CTX_iv(ctx), EVP_CIPHER_CTX_iv_length(ctx));
}

// The UKM becomes the whole IV: it must be exactly this cipher's IV (12 or 16 bytes).
int omacFromAsn1(CrypterObj* c, ASN1_TYPE* type) {
    return crypterGetUkm(c, type, EVP_CIPHER_CTX_iv_length(crypterHead(c)->ctx), false);
}

const CrypterOps* omacTable() {
    // The common key setter and set-cipher slots are kept; init, update and the rest are this
    // kind's own.
    return lazyTable(g_table, [](CrypterOps& ops) {
        fillCrypterBase(ops);
        ops.free = omacFree;
        ops.clone = omacClone;
        ops.init = omacInit;
        ops.update = tv_eng_gost3412_omac_crypter_cipher_update;
        ops.ctrl = omacCtrl;
        ops.toAsn1 = omacToAsn1;
        ops.fromAsn1 = omacFromAsn1;
        ops.algorithm = omacAlgorithm;
        ops.modeParams = omacModeParams;
    });
}

}  // namespace

CrypterObj tv_eng_gost3412_omac_crypter_new(EVP_CIPHER_CTX* ctx, int nid) {
    const CrypterObj none = crypterNull();
    if (nid != NID_magma_ctr_acpkm_omac && nid != NID_kuznyechik_ctr_acpkm_omac) {
        TVENG_ERR(wrong_context);
        return none;
    }
    CrypterObj made = crypterMake(ctx, omacTable(), sizeof(OmacInst));
    if (made.inst == nullptr) {
        return none;
    }
    OmacInst* inst = instOf(&made);
    const bool magma = nid == NID_magma_ctr_acpkm_omac;
    // Section size and tag length are both set per algorithm. mac stays null until the first data
    // prepares it.
    inst->section = magma ? 8192 : 262144;
    inst->tagLength = magma ? 8 : 16;
    return made;
}

}  // namespace tveng
