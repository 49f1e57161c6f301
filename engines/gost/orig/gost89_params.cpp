// GOST 28147-89 parameter sets of the engine and the choice of the default one.
#include "gost89_params.h"

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "gost_settings.h"
#include "gost_err.h"
#include "tv_crypt.h"

namespace {

// The test set has an S-box of its own and no key meshing (RFC 4357).
const gost_cipher_info kRows[] = {
    {NID_id_Gost28147_89_CryptoPro_A_ParamSet, TV_CRYPT_CIPHER_GOST89_CPA, 1},
    {NID_id_Gost28147_89_CryptoPro_B_ParamSet, TV_CRYPT_CIPHER_GOST89_CPB, 1},
    {NID_id_Gost28147_89_CryptoPro_C_ParamSet, TV_CRYPT_CIPHER_GOST89_CPC, 1},
    {NID_id_Gost28147_89_CryptoPro_D_ParamSet, TV_CRYPT_CIPHER_GOST89_CPD, 1},
    {NID_id_tc26_gost_28147_param_Z, TV_CRYPT_CIPHER_GOST89_Z, 1},
    {NID_id_Gost28147_89_TestParamSet, TV_CRYPT_CIPHER_GOST89_TEST, 0},
};

}  // namespace

const gost_cipher_info* gost_cipher_info_by_nid(int nid) {
    for (const gost_cipher_info& row : kRows) {
        if (row.nid == nid) {
            return &row;
        }
    }
    return nullptr;
}

const gost_cipher_info* get_encryption_params(const ASN1_OBJECT* obj) {
    int nid;
    if (obj != nullptr) {
        nid = OBJ_obj2nid(obj);
    } else {
        nid = GOST_SETTING_CRYPT_PARAMS();  // checked when it was set
        if (nid == 0) {
            return nullptr;
        }
    }
    const gost_cipher_info* row = gost_cipher_info_by_nid(nid);
    if (row == nullptr) {
        GOSTerr(0, GOST_R_INVALID_CIPHER_PARAMS);
    }
    return row;
}
