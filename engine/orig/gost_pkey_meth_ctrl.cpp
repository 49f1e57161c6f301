// Controls of the GOST pkey methods: digest, peer key, UKM, key-transport cipher and parameter
// set, numerically and as the text options of openssl -pkeyopt.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <cctype>
#include <cstring>

#include "orig/gost_key_params.h"
#include "orig/gost_pkey_data.h"
#include "orig/gost_pkey_meth.h"
#include "util/errors.h"

namespace tveng {
namespace {

// A private control number one past EVP_PKEY_ALG_CTRL, for setting the parameter set. Every text
// paramset option routes through it.
constexpr int kParamsetCtrl = EVP_PKEY_ALG_CTRL + 1;

// A NULL digest returns 0 with no error. Otherwise only the key type's own digest is accepted, for
// example Streebog-512 for a 980 key. A context without a key rejects every digest.
int setMd(EVP_PKEY_CTX* ctx, GostPkeyData* data, const EVP_MD* md) {
    if (md == nullptr) {
        return 0;
    }
    const EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    // Only the digest that signs with the key's type.
    const int digest = EVP_MD_get_type(md);
    if (pkey == nullptr || digest == NID_undef ||
        digest != gostDefaultDigest(EVP_PKEY_get_base_id(pkey))) {
        TVENG_GOST_ERR(gost_invalid_digest_type);
        return 0;
    }
    data->md = md;
    return 1;
}

// Length 0 stores NULL with length 0, which clears the UKM. The old buffer is freed only after the
// copy succeeds, so a failed allocation keeps the previous UKM. A NULL ukm returns 0 without an
// error.
int setUkm(GostPkeyData* data, int length, const void* ukm) {
    if (ukm == nullptr) {
        return 0;
    }
    if (length < 0) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    unsigned char* copy = nullptr;
    if (length > 0) {
        copy = static_cast<unsigned char*>(OPENSSL_memdup(ukm, static_cast<size_t>(length)));
        if (copy == nullptr) {
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return 0;
        }
    }
    OPENSSL_free(data->ukm);
    data->ukm = copy;
    data->ukmLength = length;
    return 1;
}

// Collapses every Kuznyechik and Magma mode, MAC and kexp15 NID to that cipher's CTR NID.
// cipherNid therefore only ever holds one of the three values encrypt checks for.
int cipherOf(int nid) {
    switch (nid) {
        case NID_id_Gost28147_89:
            return NID_id_Gost28147_89;
        case NID_kuznyechik_ctr:
        case NID_kuznyechik_mac:
        case NID_kuznyechik_ctr_acpkm:
        case NID_kuznyechik_ctr_acpkm_omac:
        case NID_kuznyechik_kexp15:
            return NID_kuznyechik_ctr;
        case NID_magma_ctr_acpkm:
        case NID_magma_ctr_acpkm_omac:
        case NID_magma_kexp15:
        case NID_magma_ctr:
        case NID_magma_mac:
            return NID_magma_ctr;
        default:
            return NID_undef;
    }
}

int setCipher(GostPkeyData* data, int nid, const void* p2) {
    const int cipher = cipherOf(nid);
    // The whole cipher arrives in p1, so any non-NULL p2 is rejected.
    if (p2 != nullptr || cipher == NID_undef) {
        TVENG_ERR(ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    data->cipherNid = cipher;
    return 1;
}

// Any NID known to OBJ passes here. Whether the set fits the algorithm is checked later by
// algorithmFor in paramgen, or earlier by the text paths.
int setParamset(GostPkeyData* data, int nid) {
    if (nid == NID_undef || OBJ_nid2obj(nid) == nullptr) {
        TVENG_GOST_ERR(gost_unsupported_parameter_set);
        return 0;
    }
    data->paramNid = nid;
    return 1;
}

// A parameter set named by OID or name; must be in one of the given algorithms' tables.
int paramsetByName(EVP_PKEY_CTX* ctx, const char* value, int algorithm, int otherAlgorithm) {
    const int nid = OBJ_txt2nid(value);
    if (!gostParamsetAllowed(algorithm, nid) && !gostParamsetAllowed(otherAlgorithm, nid)) {
        TVENG_GOST_ERR(gost_invalid_paramset);
        return 0;
    }
    return gostPkeyCtrl(ctx, kParamsetCtrl, nid, nullptr);
}

// 'a' and 'A' both select sets[0]. A letter past count, or a character below 'A', returns 0
// without an error.
int paramsetByLetter(EVP_PKEY_CTX* ctx, char letter, const int* sets, int count) {
    const int index = std::toupper(static_cast<unsigned char>(letter)) - 'A';
    if (index < 0 || index >= count) {
        return 0;
    }
    return gostPkeyCtrl(ctx, kParamsetCtrl, sets[index], nullptr);
}

// The hex is decoded, so "0102" gives 2 bytes, and passed through SET_IV, which copies it. That is
// why the decoded buffer is freed here either way. Lengths above INT_MAX are refused because p1 is
// an int.
int setUkmHex(EVP_PKEY_CTX* ctx, const char* value) {
    long length = 0;
    unsigned char* ukm = OPENSSL_hexstr2buf(value, &length);
    if (ukm == nullptr) {
        return 0;
    }
    const int ok = length <= 0x7fffffffL
                       ? gostPkeyCtrl(ctx, EVP_PKEY_CTRL_SET_IV, static_cast<int>(length), ukm)
                       : 0;
    OPENSSL_free(ukm);
    return ok;
}

// Besides the two short names, any OBJ name or OID is accepted and left for setCipher to map.
// Unknown names become NID_undef and fail there.
int setCipherText(EVP_PKEY_CTX* ctx, const char* value) {
    int nid = NID_undef;
    if (std::strcmp(value, "magma") == 0) {
        nid = NID_magma_ctr;
    } else if (std::strcmp(value, "kuznyechik") == 0) {
        nid = NID_kuznyechik_ctr;
    } else {
        nid = OBJ_txt2nid(value);
    }
    return gostPkeyCtrl(ctx, EVP_PKEY_CTRL_CIPHER, nid, nullptr);
}

// What the 2012 methods share: "paramset" by letter (from their own table) or name, "cipher",
// "ukmhex".
int ctrlStr2012(EVP_PKEY_CTX* ctx, const char* type, const char* value, const int* sets, int count,
                int algorithm, int otherAlgorithm) {
    if (std::strcmp(type, "paramset") == 0) {
        if (std::strlen(value) == 1 && std::isalpha(static_cast<unsigned char>(value[0])) != 0) {
            const int index = std::toupper(static_cast<unsigned char>(value[0])) - 'A';
            if (index < count) {
                return paramsetByLetter(ctx, value[0], sets, count);
            }
        }
        return paramsetByName(ctx, value, algorithm, otherAlgorithm);
    }
    if (std::strcmp(type, "cipher") == 0) {
        return setCipherText(ctx, value);
    }
    if (std::strcmp(type, "ukmhex") == 0) {
        return setUkmHex(ctx, value);
    }
    return -2;
}

}  // namespace

// Returns 0 when init never attached data to the context.
int gostPkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    GostPkeyData* data = gostPkeyData(ctx);
    if (data == nullptr) {
        return 0;
    }
    switch (type) {
        case EVP_PKEY_CTRL_MD:
            return setMd(ctx, data, static_cast<const EVP_MD*>(p2));
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = data->md;
            return 1;
        case EVP_PKEY_CTRL_PEER_KEY:
            // p1 values 0 and 1 are accepted with no change. 3 records that the peer key was used,
            // 2 reports whether it was, and any other value is an error.
            if (p1 == 0 || p1 == 1) {
                return 1;
            }
            if (p1 == 3) {
                data->peerKeyUsed = 1;
                return 1;
            }
            if (p1 == 2) {
                return data->peerKeyUsed;
            }
            TVENG_GOST_ERR(gost_ctrl_call_failed);
            return -2;
        case EVP_PKEY_CTRL_SET_IV:
            return setUkm(data, p1, p2);
        case EVP_PKEY_CTRL_CIPHER:
            return setCipher(data, p1, p2);
        // These CMS, PKCS#7 and digest-init notifications need no work here and are accepted.
        case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
        case EVP_PKEY_CTRL_PKCS7_DECRYPT:
        case EVP_PKEY_CTRL_PKCS7_SIGN:
        case EVP_PKEY_CTRL_CMS_ENCRYPT:
        case EVP_PKEY_CTRL_CMS_DECRYPT:
        case EVP_PKEY_CTRL_CMS_SIGN:
        case EVP_PKEY_CTRL_DIGESTINIT:
            return 1;
        case kParamsetCtrl:
            return setParamset(data, p1);
        default:
            TVENG_GOST_ERR(gost_ctrl_call_failed);
            return -2;
    }
}

// A NULL value fails. "XA" and "XB" give the CryptoPro exchange sets, a single letter A to C gives
// the plain CryptoPro sets ("b" gives CryptoPro_B), and anything else is looked up by name in the
// 2001 table. This method has no "cipher" option.
int gostPkeyCtrlStr2001(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (value == nullptr) {
        return 0;
    }
    if (std::strcmp(type, "paramset") == 0) {
        const size_t length = std::strlen(value);
        if (length == 2 && std::toupper(static_cast<unsigned char>(value[0])) == 'X' &&
            std::isalpha(static_cast<unsigned char>(value[1])) != 0) {
            static const int xch[] = {NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet,
                                      NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet};
            return paramsetByLetter(ctx, value[1], xch, 2);
        }
        if (length == 1 && std::isalpha(static_cast<unsigned char>(value[0])) != 0) {
            static const int plain[] = {NID_id_GostR3410_2001_CryptoPro_A_ParamSet,
                                        NID_id_GostR3410_2001_CryptoPro_B_ParamSet,
                                        NID_id_GostR3410_2001_CryptoPro_C_ParamSet};
            return paramsetByLetter(ctx, value[0], plain, 3);
        }
        return paramsetByName(ctx, value, NID_id_GostR3410_2001, NID_id_GostR3410_2001);
    }
    if (std::strcmp(type, "ukmhex") == 0) {
        return setUkmHex(ctx, value);
    }
    return -2;
}

// Letters A to D give the TC26 256-bit sets. By name, the CryptoPro sets are also accepted through
// the 2001 table.
int gostPkeyCtrlStr256(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (value == nullptr) {
        return 0;
    }
    static const int sets[] = {
        NID_id_tc26_gost_3410_2012_256_paramSetA, NID_id_tc26_gost_3410_2012_256_paramSetB,
        NID_id_tc26_gost_3410_2012_256_paramSetC, NID_id_tc26_gost_3410_2012_256_paramSetD};
    return ctrlStr2012(ctx, type, value, sets, 4, NID_id_GostR3410_2012_256, NID_id_GostR3410_2001);
}

// Letters A to C give the TC26 512-bit sets. Names must be in the 512 table, which is why the same
// algorithm is passed twice.
int gostPkeyCtrlStr512(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (value == nullptr) {
        return 0;
    }
    static const int sets[] = {NID_id_tc26_gost_3410_2012_512_paramSetA,
                               NID_id_tc26_gost_3410_2012_512_paramSetB,
                               NID_id_tc26_gost_3410_2012_512_paramSetC};
    return ctrlStr2012(ctx, type, value, sets, 3, NID_id_GostR3410_2012_512,
                       NID_id_GostR3410_2012_512);
}

}  // namespace tveng
