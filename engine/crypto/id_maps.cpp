// Fixed identifier maps; unknown inputs fall back to the documented default of each map.
#include "crypto/id_maps.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <tv_crypt.h>

#include "gost-common/gost_paramsets.h"

namespace {
// Static tables with three masks each, one table per cipher; tv_eng_tlstree_masks returns a
// pointer into them, so callers read exactly three entries and never free the result.
const uint64_t kKuznyechikMasks[3] = {0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFF80000ULL,
                                      0xFFFFFFFFFFFFFFC0ULL};
const uint64_t kMagmaMasks[3] = {0xFFFFFFC000000000ULL, 0xFFFFFFFFFE000000ULL,
                                 0xFFFFFFFFFFFFF000ULL};
}  // namespace

// The test set and sets without a tv_crypt curve fall back to CryptoPro-A.
int tv_eng_curve_nid_to_crypt(int nid) {
    const int curve = gost_crypt_curve(nid);
    return curve == 0 || curve == TV_CRYPT_CURVE_GOST2001_TEST ? TV_CRYPT_CURVE_CRYPTOPRO_A : curve;
}

// Only the 94 hash and Streebog-512 are matched by NID; any other NID, an unknown one included,
// yields Streebog-256.
int tv_eng_digest_nid_to_crypt(int nid) {
    switch (nid) {
        case NID_id_GostR3411_94:
            return TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO;
        case NID_id_GostR3411_2012_512:
            return TV_CRYPT_HASH_STREEBOG_512;
        default:
            return TV_CRYPT_HASH_STREEBOG_256;
    }
}

// TC26-Z has no case of its own: it reaches the default, and so does any unlisted NID. Callers
// that must reject unknown sets check tv_eng_cipher_param_nid_known first.
int tv_eng_cipher_param_nid_to_crypt(int nid) {
    switch (nid) {
        case NID_id_Gost28147_89_CryptoPro_A_ParamSet:
            return TV_CRYPT_CIPHER_GOST89_CPA;
        case NID_id_Gost28147_89_CryptoPro_B_ParamSet:
            return TV_CRYPT_CIPHER_GOST89_CPB;
        case NID_id_Gost28147_89_CryptoPro_C_ParamSet:
            return TV_CRYPT_CIPHER_GOST89_CPC;
        case NID_id_Gost28147_89_CryptoPro_D_ParamSet:
            return TV_CRYPT_CIPHER_GOST89_CPD;
        case NID_id_Gost28147_89_TestParamSet:
            return TV_CRYPT_CIPHER_GOST89_TEST;
        default:
            return TV_CRYPT_CIPHER_GOST89_Z;
    }
}

bool tv_eng_cipher_param_nid_known(int nid) {
    return nid == NID_id_Gost28147_89_CryptoPro_A_ParamSet ||
           nid == NID_id_Gost28147_89_CryptoPro_B_ParamSet ||
           nid == NID_id_Gost28147_89_CryptoPro_C_ParamSet ||
           nid == NID_id_Gost28147_89_CryptoPro_D_ParamSet ||
           nid == NID_id_tc26_gost_28147_param_Z || nid == NID_id_Gost28147_89_TestParamSet;
}

// Only the mode bits of flags are compared, so other flag bits do not matter. Any mode without a
// case, CFB included, becomes CFB; gostCounter only changes how OFB is read.
int tv_eng_cipher_mode_to_crypt(unsigned long flags, bool gostCounter) {
    switch (flags & EVP_CIPH_MODE) {
        case EVP_CIPH_ECB_MODE:
            return TV_CRYPT_MODE_ECB;
        case EVP_CIPH_CBC_MODE:
            return TV_CRYPT_MODE_CBC;
        case EVP_CIPH_CTR_MODE:
            return TV_CRYPT_MODE_CTR;
        case EVP_CIPH_OFB_MODE:
            return gostCounter ? TV_CRYPT_MODE_CNT : TV_CRYPT_MODE_OFB;
        default:
            return TV_CRYPT_MODE_CFB;
    }
}

// Any identifier other than 32 gets the Kuznyechik masks, so an unknown cipher still gets a valid
// pointer.
const uint64_t* tv_eng_tlstree_masks(int cipher) {
    return cipher == TV_CRYPT_CIPHER_MAGMA ? kMagmaMasks : kKuznyechikMasks;
}
