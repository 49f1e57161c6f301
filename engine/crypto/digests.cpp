// GOST digests and MAC digests as EVP_MDs. Hash digests forward to a digester object kept in the
// context's app data; MAC digests keep a tv_crypt MAC (and, for Magma and Kuznyechik, a TLSTREE
// state for TLS record keys).
#include "crypto/digests.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <tv_crypt.h>

#include "crypto/id_maps.h"
#include "crypto/mac_key.h"
#include "soft/soft_digester.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "util/method_list.h"

namespace tveng {
namespace {

// State of a MAC digest context, held in the EVP_MD_CTX app data sized to this struct. It holds
// the tv_crypt MAC object, a TLSTREE object for the Magma and Kuznyechik MACs only, and the byte
// length mac_final asks for. Null pointers mean nothing is made; macFreeObjects returns the struct
// to that state.
struct MacCtx {
    tv_crypt_cipher* mac;
    tv_crypt_tlstree* tree;
    int size;
};

// Ties a MAC digest NID to the tv_crypt cipher it uses and to its default MAC length.
struct MacKind {
    int nid;
    int algorithm;  // tv_crypt cipher identifier
    int size;       // default (and largest) MAC size
};

const MacKind kMacKinds[] = {
    {NID_id_Gost28147_89_MAC, TV_CRYPT_CIPHER_GOST89_CPA, 4},
    {NID_gost_mac_12, TV_CRYPT_CIPHER_GOST89_Z, 4},
    {NID_kuznyechik_mac, TV_CRYPT_CIPHER_KUZNYECHIK, 16},
    {NID_magma_mac, TV_CRYPT_CIPHER_MAGMA, 8},
};

// Linear lookup that gives null for any NID outside kMacKinds. Callers report a null as
// wrong_context.
const MacKind* macKind(int nid) {
    for (const MacKind& k : kMacKinds) {
        if (k.nid == nid) {
            return &k;
        }
    }
    return nullptr;
}

// The two kinds that get a TLSTREE object and whose length XOF_LEN may change; their rows carry
// EVP_MD_FLAG_XOF.
bool isOmac(int nid) {
    return nid == NID_magma_mac || nid == NID_kuznyechik_mac;
}

// Largest MAC a kind can give: the cipher's block.
int macBlock(int nid) {
    // Worked: Kuznyechik gives 16 and Magma 8. The 28147-89 kinds also get 8, but XOF_LEN refuses
    // them before this is consulted.
    return nid == NID_kuznyechik_mac ? 16 : 8;
}

// Must hold every row of kRows, which has seven.
constexpr int kMaxDigests = 7;
MethodList<EVP_MD, kMaxDigests> g_mds;

// ---- hash digests ----

DigesterObj* digesterOf(EVP_MD_CTX* ctx) {
    return static_cast<DigesterObj*>(EVP_MD_CTX_md_data(ctx));
}

// Any digester left from an earlier init is freed, and the slot is emptied before the new one is
// built. A failed construction therefore leaves no freed pointer in the slot.
int digest_init(EVP_MD_CTX* ctx) {
    DigesterObj* d = digesterOf(ctx);
    if (d == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    if (digesterPresent(d)) {
        d->ops->free(d);
    }
    *d = digesterNull();
    const DigesterObj made = soft_digester_constructor(EVP_MD_CTX_type(ctx));
    if (made.inst == nullptr) {
        return 0;
    }
    *d = made;
    return 1;
}

int digest_update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    DigesterObj* d = digesterOf(ctx);
    if (!digesterPresent(d)) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    return d->ops->update(d, static_cast<const uint8_t*>(data), count);
}

int digest_final(EVP_MD_CTX* ctx, unsigned char* md) {
    DigesterObj* d = digesterOf(ctx);
    if (!digesterPresent(d)) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    // The output length is the EVP_MD result size: 32 for GOST R 34.11-2012 256, 64 for 512.
    return d->ops->final(d, md, static_cast<size_t>(EVP_MD_CTX_size(ctx)));
}

// OpenSSL has already copied the source's app data into the destination: replace it by a clone.
int digest_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    // A source with no digester leaves the destination as OpenSSL copied it. Otherwise the clone
    // overwrites the byte copy, so the two contexts stop sharing one instance.
    DigesterObj* src = static_cast<DigesterObj*>(EVP_MD_CTX_md_data(from));
    DigesterObj* dst = digesterOf(to);
    if (src == nullptr || !digesterPresent(src)) {
        return 1;
    }
    if (dst == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    *dst = src->ops->clone(src);
    return dst->inst != nullptr ? 1 : 0;
}

// Always answers 1. Missing app data is tolerated, and the slot is left empty so a later init
// starts fresh.
int digest_cleanup(EVP_MD_CTX* ctx) {
    DigesterObj* d = digesterOf(ctx);
    if (d != nullptr) {
        if (digesterPresent(d)) {
            d->ops->free(d);
        }
        *d = digesterNull();
    }
    return 1;
}

// One control per digest: the S/MIME writer asks for the MIC algorithm without a context.
template <int Nid>
int digest_ctrl(EVP_MD_CTX* /*ctx*/, int cmd, int /*p1*/, void* p2) {
    // Only the MIC algorithm query is answered; any other command gives -1 with unknown_ctrl.
    if (cmd != EVP_MD_CTRL_MICALG) {
        TVENG_ERR(unknown_ctrl);
        return -1;
    }
    const char* name =
        Nid == NID_id_GostR3411_2012_512 ? "gostr3411-2012-512" : "gostr3411-2012-256";
    // p2 receives the OPENSSL_strdup result even when it is null, so on failure the caller sees
    // null along with 0.
    char* copy = OPENSSL_strdup(name);
    *static_cast<char**>(p2) = copy;
    if (copy == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    return 1;
}

// ---- MAC digests ----

MacCtx* macOf(EVP_MD_CTX* ctx) {
    return static_cast<MacCtx*>(EVP_MD_CTX_md_data(ctx));
}

// Each object is reset before it is freed and its pointer nulled, so a second call does nothing.
void macFreeObjects(MacCtx* m) {
    if (m->mac != nullptr) {
        tv_crypt_cipher_reset(m->mac);
        tv_crypt_cipher_free(m->mac);
        m->mac = nullptr;
    }
    if (m->tree != nullptr) {
        tv_crypt_tlstree_reset(m->tree);
        tv_crypt_tlstree_free(m->tree);
        m->tree = nullptr;
    }
}

// Makes only what is missing and keeps an existing MAC or tree. If the tree cannot be made, the
// MAC is freed too, leaving both null. The size is stored only on success. Without the engine's
// tv_crypt context it returns 0 and changes nothing.
int macMake(MacCtx* m, int nid, int algorithm, int size) {
    tv_crypt_ctx* crypt = tv_eng_get0_crypt();
    if (crypt == nullptr) {
        return 0;
    }
    if (m->mac == nullptr) {
        const int rc = tv_crypt_cipher_new(crypt, algorithm, &m->mac);
        if (rc != TV_CRYPT_OK) {
            m->mac = nullptr;
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
    }
    if (isOmac(nid) && m->tree == nullptr) {
        const int rc = tv_crypt_tlstree_new(crypt, &m->tree);
        if (rc != TV_CRYPT_OK) {
            m->tree = nullptr;
            TVENG_CRYPT_ERR(rc);
            macFreeObjects(m);
            return 0;
        }
    }
    m->size = size;
    return 1;
}

// Uses the kind's default size, for example 16 for Kuznyechik, so a length set earlier through
// XOF_LEN is reset here. The key comes later through EVP_MD_CTRL_ALG_CTRL.
int mac_init(EVP_MD_CTX* ctx) {
    MacCtx* m = macOf(ctx);
    const MacKind* kind = macKind(EVP_MD_CTX_type(ctx));
    if (m == nullptr || kind == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    return macMake(m, kind->nid, kind->algorithm, kind->size);
}

// Keys the MAC with default MAC parameters and a fixed 32-byte length, so key must point at 32
// bytes.
int macKey(MacCtx* m, const uint8_t* key) {
    const tv_crypt_mac_params params{TV_CRYPT_MAC_DEFAULT, 0, 0, nullptr, 0};
    const int rc = tv_crypt_mac_init(m->mac, key, 32, &params);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}

// A MAC update or final result: a MAC used before its key is set has its own reason.
int macResult(int rc) {
    // tv_crypt's not-initialized answer, given for an update or final before any key, is reported
    // as mac_key_not_set rather than a generic crypt error.
    if (rc == TV_CRYPT_ERR_NOT_INITIALIZED) {
        TVENG_ERR(mac_key_not_set);
        return 0;
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    return 1;
}

int mac_update(EVP_MD_CTX* ctx, const void* data, size_t count) {
    MacCtx* m = macOf(ctx);
    if (m == nullptr || m->mac == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    const int rc = tv_crypt_mac_update(m->mac, static_cast<const uint8_t*>(data), count);
    return macResult(rc);
}

int mac_final(EVP_MD_CTX* ctx, unsigned char* md) {
    MacCtx* m = macOf(ctx);
    if (m == nullptr || m->mac == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    // length starts as the requested size: 4 for the 28147-89 MACs, or whatever XOF_LEN set for an
    // OMAC kind. md must have room for that many bytes.
    size_t length = static_cast<size_t>(m->size);
    const int rc = tv_crypt_mac_final(m->mac, md, &length);
    return macResult(rc);
}

int mac_copy(EVP_MD_CTX* to, const EVP_MD_CTX* from) {
    const auto* src = static_cast<const MacCtx*>(EVP_MD_CTX_md_data(from));
    MacCtx* dst = macOf(to);
    // A source without app data leaves the destination untouched.
    if (src == nullptr) {
        return 1;
    }
    if (dst == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    // The destination holds a byte copy of the source's pointers: replace them by duplicates.
    dst->mac = nullptr;
    dst->tree = nullptr;
    dst->size = src->size;
    if (src->mac != nullptr) {
        const int rc = tv_crypt_cipher_dup(src->mac, &dst->mac);
        if (rc != TV_CRYPT_OK) {
            dst->mac = nullptr;
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
    }
    if (src->tree != nullptr) {
        const int rc = tv_crypt_tlstree_dup(src->tree, &dst->tree);
        if (rc != TV_CRYPT_OK) {
            dst->tree = nullptr;
            // A failed tree duplicate also frees the MAC duplicate, so the destination ends up
            // empty rather than half copied.
            macFreeObjects(dst);
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
    }
    return 1;
}

// OpenSSL calls this at the final and before the context takes another digest, ahead of its look
// at EVP_MD_CTX_FLAG_NO_INIT: the flag the key set must go with the key, or the next digest gets
// no data and no init.
int mac_cleanup(EVP_MD_CTX* ctx) {
    MacCtx* m = macOf(ctx);
    if (m != nullptr) {
        macFreeObjects(m);
    }
    EVP_MD_CTX_clear_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    return 1;
}

// Re-make the MAC objects for (nid kind, size) and key them with the raw 32-byte key.
int macSetKey(EVP_MD_CTX* ctx, MacCtx* m, const MacKind* kind, int size, const uint8_t* key) {
    // Starts from nothing, so the kind and size can change with each key. NO_INIT is set before
    // keying so that a later digest init keeps this key instead of calling mac_init.
    macFreeObjects(m);
    if (macMake(m, kind->nid, kind->algorithm, size) != 1) {
        return 0;
    }
    EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
    // For OMAC kinds the tree is keyed with the same key and the algorithm's masks.
    // EVP_MD_CTRL_TLSTREE later derives record keys from it.
    if (isOmac(kind->nid)) {
        const uint64_t* masks = tv_eng_tlstree_masks(kind->algorithm);
        const int rc = tv_crypt_tlstree_set_key(m->tree, key, 32, masks);
        if (rc != TV_CRYPT_OK) {
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
    }
    return macKey(m, key);
}

// Every control needs app data and a known MAC kind, or it fails with wrong_context and 0. Unknown
// commands give -1.
int mac_ctrl(EVP_MD_CTX* ctx, int cmd, int p1, void* p2) {
    MacCtx* m = macOf(ctx);
    const int nid = EVP_MD_CTX_type(ctx);
    const MacKind* own = macKind(nid);
    if (m == nullptr || own == nullptr) {
        TVENG_ERR(wrong_context);
        return 0;
    }
    switch (cmd) {
        // XOF_LEN both sets and reads. A nonzero p1 with a null p2 sets the length, and a zero p1
        // with a non-null p2 reads it; any other mix is refused. Worked: Magma accepts 1 to 8, so
        // p1 12 fails with wrong_mac_len, while Kuznyechik accepts 1 to 16.
        case EVP_MD_CTRL_XOF_LEN:
            if (!isOmac(nid)) {
                TVENG_ERR(function_not_permitted);
                return 0;
            }
            if (p1 != 0 && p2 == nullptr) {
                // A MAC is never longer than the cipher's block.
                if (p1 < 1 || p1 > macBlock(nid)) {
                    TVENG_ERR(wrong_mac_len);
                    return 0;
                }
                m->size = p1;
                return 1;
            }
            if (p1 == 0 && p2 != nullptr) {
                *static_cast<int*>(p2) = m->size;
                return 1;
            }
            TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
            return 0;
        case EVP_MD_CTRL_TLSTREE: {
            if (!isOmac(nid)) {
                TVENG_ERR(function_not_permitted);
                return 0;
            }
            if (p2 == nullptr || m->tree == nullptr) {
                TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
                return 0;
            }
            // p2 is an 8-byte big-endian record sequence number: bytes 0 to 3 form the high word
            // and bytes 4 to 7 the low. Worked: 00 00 00 01 00 00 00 02 gives high 1 and low 2.
            const auto* seq = static_cast<const uint8_t*>(p2);
            uint32_t high = 0;
            uint32_t low = 0;
            for (int i = 0; i < 4; ++i) {
                high = (high << 8) | seq[i];
                low = (low << 8) | seq[4 + i];
            }
            uint8_t key[32];
            // The derived key rekeys only the MAC object, through macKey.
            int rc = tv_crypt_tlstree_derive(m->tree, low, high, key, sizeof key);
            int ok = 0;
            if (rc != TV_CRYPT_OK) {
                TVENG_CRYPT_ERR(rc);
            } else {
                ok = macKey(m, key);
            }
            // Before returning, the stack key is overwritten with random bytes, or zeroed with
            // OPENSSL_cleanse if that fails.
            if (RAND_bytes(key, sizeof key) != 1) {
                OPENSSL_cleanse(key, sizeof key);
            }
            return ok;
        }
        case EVP_MD_CTRL_ALG_CTRL:
            if (p2 == nullptr) {
                TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
                return 0;
            }
            // p1 32 means p2 is a raw 32-byte key for this digest's own kind. Any new key resets
            // the length to the kind's default, so XOF_LEN must come after the key.
            if (p1 == 32) {
                return macSetKey(ctx, m, own, own->size, static_cast<const uint8_t*>(p2));
            }
            // p1 0 means p2 is a MacKeyRecord that names the key's NID.
            if (p1 == 0) {
                const auto* record = static_cast<const MacKeyRecord*>(p2);
                // For a 28147-89 digest, a record NID naming a known parameter set keeps the
                // digest's kind and default size. Only the tv_crypt algorithm changes, to the one
                // for that set.
                if (!isOmac(nid) && tv_eng_cipher_param_nid_known(record->nid)) {
                    // A 28147-89 MAC key made with a parameter set of its own.
                    const MacKind withSet{nid, tv_eng_cipher_param_nid_to_crypt(record->nid),
                                          own->size};
                    return macSetKey(ctx, m, &withSet, withSet.size, record->key);
                }
                // A record NID of 0 means the digest's own kind. Otherwise the kind follows the
                // key: a Magma digest given a kuznyechik_mac record is rebuilt as a Kuznyechik MAC
                // with a TLSTREE and a 16-byte default.
                const int keyNid = record->nid == 0 ? nid : record->nid;
                const MacKind* kind = keyNid == NID_magma_mac        ? macKind(NID_magma_mac)
                                      : keyNid == NID_kuznyechik_mac ? macKind(NID_kuznyechik_mac)
                                      : keyNid == NID_id_Gost28147_89_MAC
                                          ? macKind(NID_id_Gost28147_89_MAC)
                                          : macKind(NID_gost_mac_12);
                // The lookup above always yields a kind; this check rejects NIDs outside the four
                // MACs before that kind is used.
                if (keyNid != NID_magma_mac && keyNid != NID_kuznyechik_mac &&
                    keyNid != NID_id_Gost28147_89_MAC && keyNid != NID_gost_mac_12) {
                    TVENG_ERR(wrong_context);
                    return 0;
                }
                return macSetKey(ctx, m, kind, kind->size, record->key);
            }
            // Any other p1, such as 16, is refused.
            TVENG_ERR(invalid_mac_key_size);
            return 0;
        default:
            TVENG_ERR(unknown_ctrl);
            return -1;
    }
}

// ---- creation ----

struct DigestRow {
    // A creation row: NID, EVP result and input block sizes, flags, whether the row is a MAC using
    // MacCtx and the mac_* callbacks, and whether it answers the S/MIME MIC query.
    int nid;
    int resultSize;
    int blockSize;
    unsigned long flags;
    bool mac;
    bool micalg;
};

// The MAC result sizes are the kinds' defaults. EVP_MD_FLAG_XOF marks the two rows whose length
// mac_ctrl lets callers change.
const DigestRow kRows[] = {
    {NID_id_GostR3411_94, 32, 32, 0, false, false},
    {NID_id_GostR3411_2012_256, 32, 64, EVP_MD_FLAG_DIGALGID_ABSENT, false, true},
    {NID_id_GostR3411_2012_512, 64, 64, EVP_MD_FLAG_DIGALGID_ABSENT, false, true},
    {NID_id_Gost28147_89_MAC, 4, 8, 0, true, false},
    {NID_gost_mac_12, 4, 8, 0, true, false},
    {NID_kuznyechik_mac, 16, 16, EVP_MD_FLAG_XOF, true, false},
    {NID_magma_mac, 8, 8, EVP_MD_FLAG_XOF, true, false},
};

// Builds one EVP_MD from a row with no signing key type; any failed setter frees it and returns
// null. The app data size must match the struct the chosen callbacks cast it to.
EVP_MD* makeMd(const DigestRow& row) {
    EVP_MD* md = EVP_MD_meth_new(row.nid, NID_undef);
    if (md == nullptr) {
        return nullptr;
    }
    bool ok = EVP_MD_meth_set_result_size(md, row.resultSize) == 1 &&
              EVP_MD_meth_set_input_blocksize(md, row.blockSize) == 1 &&
              EVP_MD_meth_set_flags(md, row.flags) == 1;
    if (row.mac) {
        ok = ok && EVP_MD_meth_set_app_datasize(md, sizeof(MacCtx)) == 1 &&
             EVP_MD_meth_set_init(md, mac_init) == 1 &&
             EVP_MD_meth_set_update(md, mac_update) == 1 &&
             EVP_MD_meth_set_final(md, mac_final) == 1 && EVP_MD_meth_set_copy(md, mac_copy) == 1 &&
             EVP_MD_meth_set_cleanup(md, mac_cleanup) == 1 &&
             EVP_MD_meth_set_ctrl(md, mac_ctrl) == 1;
    } else {
        ok = ok && EVP_MD_meth_set_app_datasize(md, sizeof(DigesterObj)) == 1 &&
             EVP_MD_meth_set_init(md, digest_init) == 1 &&
             EVP_MD_meth_set_update(md, digest_update) == 1 &&
             EVP_MD_meth_set_final(md, digest_final) == 1 &&
             EVP_MD_meth_set_copy(md, digest_copy) == 1 &&
             EVP_MD_meth_set_cleanup(md, digest_cleanup) == 1 &&
             (!row.micalg ||
              EVP_MD_meth_set_ctrl(md, row.nid == NID_id_GostR3411_2012_512
                                           ? digest_ctrl<NID_id_GostR3411_2012_512>
                                           : digest_ctrl<NID_id_GostR3411_2012_256>) == 1);
    }
    if (!ok) {
        EVP_MD_meth_free(md);
        return nullptr;
    }
    return md;
}

// Answers the NID list or the EVP_MD for one NID through the method list.
int engine_digests(ENGINE* /*e*/, const EVP_MD** digest, const int** nids, int nid) {
    return g_mds.select(digest, nids, nid);
}

// Undoes a partial creation: the digests are freed and the selector is unset.
int abandon(ENGINE* e) {
    g_mds.freeAll(EVP_MD_meth_free);
    ENGINE_set_digests(e, nullptr);
    return 0;
}

}  // namespace

// Installs the selector first, then frees methods left from an earlier creation and builds all
// seven rows. The names are registered under the engine id. Any failure frees what was made,
// unsets the selector and returns 0.
int create_digests(ENGINE* e) {
    if (ENGINE_set_digests(e, engine_digests) != 1) {
        return 0;
    }
    g_mds.freeAll(EVP_MD_meth_free);
    for (const DigestRow& row : kRows) {
        EVP_MD* md = makeMd(row);
        if (md == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return abandon(e);
        }
        g_mds.push(md, row.nid);
    }
    if (g_mds.addAll(ENGINE_get_id(e), OBJ_NAME_TYPE_MD_METH) != 1) {
        return abandon(e);
    }
    return 1;
}

// True only for EVP_MDs made here for the three hash NIDs. MAC digests, other EVP_MDs and null
// give false.
bool isEngineHashDigest(const EVP_MD* md) {
    for (int i = 0; md != nullptr && i < g_mds.count; ++i) {
        if (g_mds.methods[i] == md) {
            const int nid = g_mds.nids[i];
            return nid == NID_id_GostR3411_94 || nid == NID_id_GostR3411_2012_256 ||
                   nid == NID_id_GostR3411_2012_512;
        }
    }
    return false;
}

// Removes the names before the methods they lead to are freed and the selector is unset. Always
// answers 1.
int destroy_digests(ENGINE* e) {
    g_mds.removeAll(ENGINE_get_id(e), OBJ_NAME_TYPE_MD_METH);
    abandon(e);
    return 1;
}

}  // namespace tveng
