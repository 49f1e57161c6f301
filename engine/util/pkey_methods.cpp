// Selector lists and per-NID methods for the engine's public-key algorithms.
#include "util/pkey_methods.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "crypto/mac_pkey.h"
#include "orig/gost_asn1_meth.h"
#include "orig/gost_pkey_meth.h"
#include "util/errors.h"
#include "util/pkey_sign.h"

namespace tveng {
namespace {

// Selector-list order; the last entry exists from OpenSSL 1.1.1h on.
const int kNids[] = {NID_rsaEncryption,       NID_X9_62_id_ecPublicKey,  NID_id_GostR3410_2001,
                     NID_id_Gost28147_89_MAC, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512,
                     NID_gost_mac_12,         NID_kuznyechik_mac,        NID_magma_mac};
// Nine entries. g_slots uses the same indices.
constexpr int kCount = sizeof kNids / sizeof kNids[0];
// The NIDs both selectors list, which OpenSSL's default tables take: RSA and EC stay out. With
// OpenSSL 3 a default method takes every key of its type, also the provider's own: a default
// pkey method sends them to the legacy code, a default ASN.1 method makes EVP_PKEY_Q_keygen fail
// outright. The token's RSA and EC keys name the engine themselves; asked for a NID, the
// selectors still answer for all.
constexpr int kFirstListed = 2;

struct Slot {
    EVP_PKEY_ASN1_METHOD* ameth;
    EVP_PKEY_METHOD* pmeth;
};
// One slot per kNids entry, with the same index. As a static it starts all-null, so slots that
// were never filled hold null pointers when freePkeyMethods runs.
Slot g_slots[kCount];

// On runtimes older than the tested version, the last entry (NID_magma_mac) drops out of lookups
// and selector lists: 8 NIDs instead of 9.
int nidCount() {
    return OpenSSL_version_num() >= 0x10101008UL ? kCount : kCount - 1;
}

// Linear search over the NIDs in use. It gives -1 for any other NID, including NID_magma_mac on
// older runtimes.
int indexOf(int nid) {
    for (int i = 0; i < nidCount(); ++i) {
        if (kNids[i] == nid) {
            return i;
        }
    }
    return -1;
}

// OpenSSL's own methods (never an engine's).
const EVP_PKEY_ASN1_METHOD* builtinAsn1(int nid) {
    // Alias entries are skipped, so the method returned is the real one for the NID and not one
    // that only points at another.
    for (int i = 0; i < EVP_PKEY_asn1_get_count(); ++i) {
        const EVP_PKEY_ASN1_METHOD* m = EVP_PKEY_asn1_get0(i);
        int id = 0;
        int flags = 0;
        if (EVP_PKEY_asn1_get0_info(&id, nullptr, &flags, nullptr, nullptr, m) == 1 && id == nid &&
            (flags & ASN1_PKEY_ALIAS) == 0) {
            return m;
        }
    }
    return nullptr;
}

const EVP_PKEY_METHOD* builtinPkey(int nid) {
    // The first built-in pkey method whose id matches is returned.
    for (size_t i = 0; i < EVP_PKEY_meth_get_count(); ++i) {
        const EVP_PKEY_METHOD* m = EVP_PKEY_meth_get0(i);
        int id = 0;
        EVP_PKEY_meth_get0_info(&id, nullptr, m);
        if (id == nid) {
            return m;
        }
    }
    return nullptr;
}

// Fills a slot with fresh copies of OpenSSL's built-in ASN.1 and pkey methods for nid. If the pkey
// part fails, the slot keeps its ASN.1 method; createPkeyMethods then frees it through
// freePkeyMethods.
bool makeCopy(int nid, const char* pem, const char* info, int pkeyFlags, Slot& slot) {
    const EVP_PKEY_ASN1_METHOD* baseA = builtinAsn1(nid);
    const EVP_PKEY_METHOD* baseP = builtinPkey(nid);
    if (baseA == nullptr || baseP == nullptr) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return false;
    }
    // The PEM and info strings are set here because the copy made in the next step changes only
    // the functions.
    slot.ameth = EVP_PKEY_asn1_new(nid, ASN1_PKEY_SIGPARAM_NULL, pem, info);
    if (slot.ameth == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return false;
    }
    EVP_PKEY_asn1_copy(slot.ameth, baseA);
    slot.pmeth = EVP_PKEY_meth_new(nid, pkeyFlags);
    if (slot.pmeth == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return false;
    }
    EVP_PKEY_meth_copy(slot.pmeth, baseP);
    return true;
}

bool makeGost(int nid, const char* pem, const char* info) {
    // Safe to index: the three GOST NIDs sit at indices 2, 4 and 5, which are inside nidCount on
    // every runtime.
    Slot& slot = g_slots[indexOf(nid)];
    return makeGostAsn1Method(nid, pem, info, &slot.ameth) == 1 &&
           makeGostPkeyMethod(nid, &slot.pmeth) == 1;
}

// The caller checks NID_magma_mac with indexOf first, because on older runtimes indexOf gives -1
// for it.
bool makeMac(int nid, const char* pem, const char* info) {
    Slot& slot = g_slots[indexOf(nid)];
    return makeMacMethods(nid, pem, info, &slot.ameth, &slot.pmeth) == 1;
}

}  // namespace

// Builds the slots in a fixed order and stops at the first failure. Each RSA and EC copy gets the
// engine's sign installed right after it is made. On any failure every slot is freed and nulled,
// so a later call starts from empty slots.
int createPkeyMethods() {
    const bool ok =
        makeGost(NID_id_GostR3410_2001, "gost2001", "GOST R 34.10-2001") &&
        makeGost(NID_id_GostR3410_2012_256, "gost2012_256",
                 "GOST R 34.10-2012 with 256 bit modulus") &&
        makeGost(NID_id_GostR3410_2012_512, "gost2012_512",
                 "GOST R 34.10-2012 with 512 bit modulus") &&
        makeCopy(NID_rsaEncryption, "rsaEncryption", "Default RSA ameth", EVP_PKEY_FLAG_AUTOARGLEN,
                 g_slots[0]) &&
        installRsaPkeySign(g_slots[0].pmeth) == 1 &&
        makeCopy(NID_X9_62_id_ecPublicKey, "id-ecPublicKey", "Default EC ameth", 0, g_slots[1]) &&
        installEcPkeySign(g_slots[1].pmeth) == 1 &&
        makeMac(NID_id_Gost28147_89_MAC, "gost-mac", "GOST 28147-89 MAC") &&
        makeMac(NID_gost_mac_12, "gost-mac-12", "GOST 28147-89 MAC with 2012 params") &&
        makeMac(NID_kuznyechik_mac, "kuznyechik-mac",
                "GOST 34.13-2018 MAC with GOST 34.12-2018 Kuznechik cipher") &&
        (indexOf(NID_magma_mac) < 0 ||
         makeMac(NID_magma_mac, "magma-mac",
                 "GOST 34.13-2018 MAC with GOST 34.12-2018 Magma cipher"));
    // Partly built slots are released here. The function fails as a whole.
    if (!ok) {
        freePkeyMethods();
        return 0;
    }
    return 1;
}

// Pkey methods are freed before ASN.1 methods, each in reverse index order, and every pointer is
// nulled. This lets a later createPkeyMethods fill the slots again.
void freePkeyMethods() {
    for (int i = kCount - 1; i >= 0; --i) {
        EVP_PKEY_meth_free(g_slots[i].pmeth);
        g_slots[i].pmeth = nullptr;
    }
    for (int i = kCount - 1; i >= 0; --i) {
        EVP_PKEY_asn1_free(g_slots[i].ameth);
        g_slots[i].ameth = nullptr;
    }
}

// ENGINE selector. With pmeth null it lists the NIDs from kFirstListed on: 9 - 2 = 7 on newer
// runtimes and 6 on older ones. Asked for one NID, it answers for RSA and EC too (indices 0 and
// 1). For an unknown NID it gives null and 0.
int engine_pkey_meths(ENGINE* /*e*/, EVP_PKEY_METHOD** pmeth, const int** nids, int nid) {
    if (pmeth == nullptr) {
        *nids = kNids + kFirstListed;
        // The count matches the list pointer set above: both skip the first kFirstListed entries.
        return nidCount() - kFirstListed;
    }
    const int i = indexOf(nid);
    *pmeth = i >= 0 ? g_slots[i].pmeth : nullptr;
    return i >= 0 ? 1 : 0;
}

// The same scheme as engine_pkey_meths, for the ASN.1 methods in the same slots.
int engine_pkey_asn1_meths(ENGINE* /*e*/, EVP_PKEY_ASN1_METHOD** ameth, const int** nids, int nid) {
    if (ameth == nullptr) {
        *nids = kNids + kFirstListed;
        return nidCount() - kFirstListed;
    }
    const int i = indexOf(nid);
    *ameth = i >= 0 ? g_slots[i].ameth : nullptr;
    return i >= 0 ? 1 : 0;
}

}  // namespace tveng
