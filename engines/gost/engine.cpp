// Binding of the GOST engine, its four selectors, its start (which checks its settings) and its
// destruction.
#include "engine.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cstring>

#include "crypt_context.h"
#include "digest.h"
#include "engine_ctl.h"
#include "gost-common/engine_names.h"
#include "orig/gost_ameth.h"
#include "orig/gost_ciphers.h"
#include "gost_err.h"
#include "gost_settings.h"
#include "orig/gost_pmeth.h"

// The id bind_tvgost accepts (a null id passes too), and the owner under which the cipher and
// digest names are added, checked and removed.
const char* const kGostEngineId = "tvgost";
const char* const kGostEngineName = "Tavinel GOST engine";

namespace {

// One key type's methods. ameth and pmeth stay null until bind_tvgost registers them, and
// gostEngineDestroy sets them back to null without freeing them.
struct KeyMethods {
    int nid;
    const char* pemName;
    const char* info;
    EVP_PKEY_ASN1_METHOD* ameth;
    EVP_PKEY_METHOD* pmeth;
};

// Methods are registered in row order. The GOST2001 row is the marker that bind_tvgost and
// ENGINE_load_tvgost test to see whether this process has already bound the engine.
KeyMethods g_keys[] = {
    {NID_id_GostR3410_2001, "GOST2001", "GOST R 34.10-2001", nullptr, nullptr},
    {NID_id_GostR3410_2012_256, "GOST2012_256", "GOST R 34.10-2012 with 256 bit key", nullptr,
     nullptr},
    {NID_id_GostR3410_2012_512, "GOST2012_512", "GOST R 34.10-2012 with 512 bit key", nullptr,
     nullptr},
    {NID_id_Gost28147_89_MAC, "GOST-MAC", "GOST 28147-89 MAC", nullptr, nullptr},
    {NID_gost_mac_12, "GOST-MAC-12", "GOST 28147-89 MAC with 2012 params", nullptr, nullptr},
};

// The ciphers and digests by NID, each with the function that makes it on first request.
struct CipherEntry {
    int nid;
    const EVP_CIPHER* (*make)();
};

// cipherFor, forgetAllNames and addAllNames call the make function on every lookup, so it runs
// again for each request.
const CipherEntry kCiphers[] = {
    {NID_id_Gost28147_89, cipher_gost89_cfb},     {NID_gost89_cnt, cipher_gost89_cnt},
    {NID_gost89_cnt_12, cipher_gost89_cnt_12},    {NID_gost89_cbc, cipher_gost89_cbc},
    {NID_grasshopper_ecb, cipher_kuznyechik_ecb}, {NID_grasshopper_cbc, cipher_kuznyechik_cbc},
    {NID_grasshopper_cfb, cipher_kuznyechik_cfb}, {NID_grasshopper_ofb, cipher_kuznyechik_ofb},
    {NID_grasshopper_ctr, cipher_kuznyechik_ctr},
};

struct DigestEntry {
    int nid;
    EVP_MD* (*make)();
};

// The MAC entries are served as digests. The five rows fit gostDigests' list of five.
const DigestEntry kDigests[] = {
    {NID_id_GostR3411_94, gost_digest_gost94},
    {NID_id_Gost28147_89_MAC, imit_gost_cpa},
    {NID_id_GostR3411_2012_256, gost_digest_gost12_256},
    {NID_id_GostR3411_2012_512, gost_digest_gost12_512},
    {NID_gost_mac_12, imit_gost_cp_12},
};

// Reported to OpenSSL without making any cipher. A NID listed here but missing from kCiphers would
// be offered and then refused on lookup.
const int kCipherNids[] = {
    NID_id_Gost28147_89, NID_gost89_cnt,      NID_gost89_cnt_12,
    NID_gost89_cbc,      NID_grasshopper_ecb, NID_grasshopper_cbc,
    NID_grasshopper_cfb, NID_grasshopper_ofb, NID_grasshopper_ctr,
};
// The same key types as g_keys, in another order; both key selectors report this list.
const int kKeyNids[] = {NID_id_GostR3410_2001, NID_id_Gost28147_89_MAC, NID_id_GostR3410_2012_256,
                        NID_id_GostR3410_2012_512, NID_gost_mac_12};

// Callers at bind and load dereference the result unchecked, which relies on NID_id_GostR3410_2001
// having a row.
KeyMethods* keyMethods(int nid) {
    for (KeyMethods& keys : g_keys) {
        if (keys.nid == nid) {
            return &keys;
        }
    }
    return nullptr;
}

const EVP_CIPHER* cipherFor(int nid) {
    for (const CipherEntry& entry : kCiphers) {
        if (entry.nid == nid) {
            return entry.make();
        }
    }
    return nullptr;
}

const EVP_MD* digestFor(int nid) {
    for (const DigestEntry& entry : kDigests) {
        if (entry.nid == nid) {
            return entry.make();
        }
    }
    return nullptr;
}

// A null cipher asks for the list, and the answer is its count (9). Otherwise the NID is looked
// up, giving 1 if found and 0 if not.
int gostCiphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid) {
    if (cipher == nullptr) {
        *nids = kCipherNids;
        return sizeof kCipherNids / sizeof kCipherNids[0];
    }
    *cipher = cipherFor(nid);
    return *cipher != nullptr ? 1 : 0;
}

// Unlike the ciphers, the list holds only digests that were made successfully at the first list
// query. It is built once and kept, across destroy and a later bind. count is -1 until then; if
// all five are made, it is 5.
int gostDigests(ENGINE*, const EVP_MD** digest, const int** nids, int nid) {
    static int list[5];
    static int count = -1;
    if (digest == nullptr) {
        if (count < 0) {
            count = 0;
            for (const DigestEntry& entry : kDigests) {
                const EVP_MD* md = entry.make();
                if (md != nullptr) {
                    list[count++] = EVP_MD_get_type(md);
                }
            }
        }
        *nids = list;
        return count;
    }
    *digest = digestFor(nid);
    return *digest != nullptr ? 1 : 0;
}

// Before bind_tvgost, or after destroy, pmeth is null for every row, so every lookup gives 0.
int gostPkeyMeths(ENGINE*, EVP_PKEY_METHOD** pmeth, const int** nids, int nid) {
    if (pmeth == nullptr) {
        *nids = kKeyNids;
        return sizeof kKeyNids / sizeof kKeyNids[0];
    }
    KeyMethods* keys = keyMethods(nid);
    *pmeth = keys != nullptr ? keys->pmeth : nullptr;
    return *pmeth != nullptr ? 1 : 0;
}

int gostPkeyAsn1Meths(ENGINE*, EVP_PKEY_ASN1_METHOD** ameth, const int** nids, int nid) {
    if (ameth == nullptr) {
        *nids = kKeyNids;
        return sizeof kKeyNids / sizeof kKeyNids[0];
    }
    KeyMethods* keys = keyMethods(nid);
    *ameth = keys != nullptr ? keys->ameth : nullptr;
    return *ameth != nullptr ? 1 : 0;
}

// Before the ciphers and digests are freed (or, loaded from a file, unmapped) no name may lead to
// them; a name another engine still serves leads to its method again.
void forgetAllNames() {
    // Makes each method to learn the pointer its name was added under; an entry whose make gives
    // null has nothing to remove.
    for (const CipherEntry& entry : kCiphers) {
        if (const EVP_CIPHER* cipher = entry.make()) {
            gost_engine_names_remove(kGostEngineId, OBJ_NAME_TYPE_CIPHER_METH, cipher, entry.nid);
        }
    }
    for (const DigestEntry& entry : kDigests) {
        if (const EVP_MD* md = entry.make()) {
            gost_engine_names_remove(kGostEngineId, OBJ_NAME_TYPE_MD_METH, md, entry.nid);
        }
    }
}

// Stops at the first failure. The caller then runs forgetAllNames, which also removes the names
// already added.
bool addAllNames() {
    for (const CipherEntry& entry : kCiphers) {
        const EVP_CIPHER* cipher = entry.make();
        if (cipher == nullptr ||
            !gost_engine_names_add(kGostEngineId, OBJ_NAME_TYPE_CIPHER_METH, cipher, entry.nid)) {
            return false;
        }
    }
    for (const DigestEntry& entry : kDigests) {
        const EVP_MD* md = entry.make();
        if (md == nullptr ||
            !gost_engine_names_add(kGostEngineId, OBJ_NAME_TYPE_MD_METH, md, entry.nid)) {
            return false;
        }
    }
    return true;
}

// A setting that could not be honoured stops the engine here, named: OpenSSL has dropped the
// errors of its configuration file and would otherwise go on without it.
int gostEngineInit(ENGINE*) {
    // The started note is set only when every setting was honoured.
    if (GOST_SETTINGS_RAISE_START_FAILURE()) {
        return 0;
    }
    gost_settings_note_started(true);
    return 1;
}

int gostEngineFinish(ENGINE*) {
    gost_settings_note_started(false);
    return 1;
}

int gostEngineDestroy(ENGINE* e) {
    // Unbound first: from here gost_engine_bound gives null, so a digest initialised now runs in
    // software and v_check stops warning of a second load.
    gost_engine_set_bound(nullptr);
    forgetAllNames();
    ERR_unload_TVGE_strings();
    ERR_unload_GOST_strings();
    // The slot owns the session pointer: GOST_CTRL_SET_SESSION frees the previous one with
    // OPENSSL_free, so the last one stored is freed here.
    OPENSSL_free(ENGINE_get_ex_data(e, GOST_ENGINE_SLOT_SESSION));
    ENGINE_set_ex_data(e, GOST_ENGINE_SLOT_SESSION, nullptr);
    gost_digests_free();
    imit_free();
    cipher_gost89_free();
    cipher_kuznyechik_free();
    gost_settings_forget();
    // The crypt context goes last, after the digests and ciphers are freed; its next use makes a
    // new one.
    gost_crypt_ctx_free();
    // OpenSSL owns the methods once they are handed to it; a later bind makes new ones.
    for (KeyMethods& keys : g_keys) {
        keys.ameth = nullptr;
        keys.pmeth = nullptr;
    }
    return 1;
}

}  // namespace

int bind_tvgost(ENGINE* e, const char* id) {
    // A null id, as passed by ENGINE_load_tvgost or for a file-path load, binds under
    // kGostEngineId.
    if (id != nullptr && std::strcmp(id, kGostEngineId) != 0) {
        return 0;
    }
    // A second bind is refused while methods from a previous bind exist or "tvgost" still holds
    // names.
    if (keyMethods(NID_id_GostR3410_2001)->ameth != nullptr ||
        gost_engine_names_held(kGostEngineId)) {
        GOST_ERR_ALREADY_LOADED();
        return 0;
    }
    if (!ENGINE_set_id(e, kGostEngineId) || !ENGINE_set_name(e, kGostEngineName) ||
        !ENGINE_set_digests(e, gostDigests) || !ENGINE_set_ciphers(e, gostCiphers) ||
        !ENGINE_set_pkey_meths(e, gostPkeyMeths) ||
        !ENGINE_set_pkey_asn1_meths(e, gostPkeyAsn1Meths) ||
        !ENGINE_set_cmd_defns(e, gost_engine_cmd_defns) ||
        !ENGINE_set_flags(e, ENGINE_get_flags(e) | ENGINE_FLAGS_MANUAL_CMD_CTRL) ||
        !ENGINE_set_ctrl_function(e, gost_engine_ctrl) ||
        !ENGINE_set_init_function(e, gost_guarded<gostEngineInit>) ||
        !ENGINE_set_finish_function(e, gost_guarded<gostEngineFinish>) ||
        !ENGINE_set_destroy_function(e, gostEngineDestroy)) {
        return 0;
    }
    // All ASN.1 methods are registered before any key method.
    for (KeyMethods& keys : g_keys) {
        if (!register_ameth_gost(keys.nid, &keys.ameth, keys.pemName, keys.info)) {
            return 0;
        }
    }
    for (KeyMethods& keys : g_keys) {
        if (!register_pmeth_gost(keys.nid, &keys.pmeth, 0)) {
            return 0;
        }
    }
    // The engine goes into OpenSSL's method tables only where a holder of a reference puts it
    // there (ENGINE_load_tvgost, a loader's ENGINE_set_default): the tables keep no reference, and
    // an engine freed by its loader would stay in them.
    if (!addAllNames()) {
        forgetAllNames();
        return 0;
    }
    // Error strings load, and the engine is marked bound, only after every earlier step succeeded.
    ERR_load_GOST_strings();
    ERR_load_TVGE_strings();
    gost_settings_bind();
    gost_engine_set_bound(e);
    return 1;
}

int ENGINE_load_tvgost() {
    // A set pmeth on the GOST2001 row means a bind already happened in this process.
    if (keyMethods(NID_id_GostR3410_2001)->pmeth != nullptr) {
        return 0;
    }
    ENGINE* e = ENGINE_new();
    if (e == nullptr) {
        return 0;
    }
    // OpenSSL's engine list holds the engine until it cleans up, so its method tables may name it.
    const bool ok = bind_tvgost(e, nullptr) && ENGINE_add(e) && ENGINE_register_ciphers(e) &&
                    ENGINE_register_digests(e) && ENGINE_register_pkey_meths(e) &&
                    ENGINE_register_all_complete() == 1 && ENGINE_set_default(e, ENGINE_METHOD_ALL);
    // Drops the reference from ENGINE_new, whether or not the steps succeeded. After a successful
    // ENGINE_add, the engine list's reference keeps the engine alive.
    ENGINE_free(e);
    if (!ok) {
        return 0;
    }
    // A successful load leaves an empty error queue.
    ERR_clear_error();
    return 1;
}
