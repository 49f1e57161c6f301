// Key operations of the GOST R 34.10 key types 811, 979 and 980: per-operation data, controls,
// the "paramset" text control, parameter and key generation and verification; signing and
// decryption come from sign.cpp and vko.cpp, key agreement and encryption from gost_ec_keyx.cpp.
#include "gost_sign_pmeth.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <strings.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "gost-common/gost_key_types.h"
#include "engine_ctl.h"
#include "gost_ec_keyx.h"
#include "gost_ec_sign.h"
#include "gost_err.h"
#include "gost_keys.h"
#include "gost_mac_key.h"
#include "sign.h"
#include "vko.h"
#include "tv/openssl_handles.h"

namespace {

constexpr size_t kUkmSize = 8;

gost_pmeth_data* dataOf(EVP_PKEY_CTX* ctx) {
    return static_cast<gost_pmeth_data*>(EVP_PKEY_CTX_get_data(ctx));
}

bool isGostSignType(int type) {
    return type == NID_id_GostR3410_2001 || type == NID_id_GostR3410_2012_256 ||
           type == NID_id_GostR3410_2012_512;
}

int pkeyInit(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    int paramNid = 0;
    const EC_KEY* ec = pkey != nullptr ? static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
    if (ec != nullptr) {
        const EC_GROUP* group = EC_KEY_get0_group(ec);
        // A key held past its engine's release has no type OpenSSL knows any more.
        if (!isGostSignType(EVP_PKEY_get_base_id(pkey))) {
            GOSTerr(0, GOST_R_KEY_TYPE_WITHOUT_ENGINE);
            return 0;
        }
        if (group == nullptr) {
            GOSTerr(0, GOST_R_KEY_PARAMETERS_MISSING);
            return 0;
        }
        paramNid = EC_GROUP_get_curve_name(group);
    }
    auto* data = static_cast<gost_pmeth_data*>(OPENSSL_zalloc(sizeof(gost_pmeth_data)));
    if (data == nullptr) {
        return 0;
    }
    data->sign_param_nid = paramNid;
    EVP_PKEY_CTX_set_data(ctx, data);
    return 1;
}

void pkeyCleanup(EVP_PKEY_CTX* ctx) {
    gost_pmeth_data* data = dataOf(ctx);
    if (data == nullptr) {
        return;
    }
    OPENSSL_clear_free(data->shared_ukm, kUkmSize);
    OPENSSL_free(data);
    EVP_PKEY_CTX_set_data(ctx, nullptr);
}

int pkeyCopy(EVP_PKEY_CTX* dst, const EVP_PKEY_CTX* src) {
    if (!pkeyInit(dst)) {
        return 0;
    }
    const gost_pmeth_data* from = dataOf(const_cast<EVP_PKEY_CTX*>(src));
    gost_pmeth_data* to = dataOf(dst);
    if (from != nullptr && to != nullptr) {
        *to = *from;
        to->shared_ukm = nullptr;  // a copy starts without the UKM
    }
    return 1;
}

int pkeyCtrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    gost_pmeth_data* data = dataOf(ctx);
    if (data == nullptr) {
        return 0;
    }
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
            const int wanted =
                pkey != nullptr ? gost_default_digest_nid(EVP_PKEY_get_base_id(pkey)) : NID_undef;
            const EVP_MD* md = static_cast<const EVP_MD*>(p2);
            if (md == nullptr || wanted == NID_undef || EVP_MD_get_type(md) != wanted) {
                GOSTerr(0, GOST_R_INVALID_DIGEST_TYPE);
                return 0;
            }
            data->md = const_cast<EVP_MD*>(md);
            return 1;
        }
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = data->md;
            return 1;
        case EVP_PKEY_CTRL_PEER_KEY:
            if (p1 == 0 || p1 == 1) {
                return 1;
            }
            if (p1 == 2) {
                return data->peer_key_used;
            }
            if (p1 == 3) {
                data->peer_key_used = 1;
                return 1;
            }
            break;
        case EVP_PKEY_CTRL_SET_IV: {
            // Only the first 8 bytes are used: a missing or shorter UKM would be read past its end.
            if (p2 == nullptr || p1 < static_cast<int>(kUkmSize)) {
                GOSTerr(0, GOST_R_INVALID_IV_LENGTH);
                return 0;
            }
            auto* ukm = static_cast<unsigned char*>(OPENSSL_malloc(kUkmSize));
            if (ukm == nullptr) {
                GOSTerr(0, ERR_R_MALLOC_FAILURE);
                return 0;
            }
            std::memcpy(ukm, p2, kUkmSize);
            OPENSSL_clear_free(data->shared_ukm, kUkmSize);
            data->shared_ukm = ukm;
            return 1;
        }
        case EVP_PKEY_CTRL_PKCS7_ENCRYPT:
        case EVP_PKEY_CTRL_PKCS7_DECRYPT:
        case EVP_PKEY_CTRL_PKCS7_SIGN:
        case EVP_PKEY_CTRL_DIGESTINIT:
        case EVP_PKEY_CTRL_CMS_ENCRYPT:
        case EVP_PKEY_CTRL_CMS_DECRYPT:
        case EVP_PKEY_CTRL_CMS_SIGN:
            return 1;
        case EVP_PKEY_CTRL_GOST_PARAMSET:
            data->sign_param_nid = p1;
            return 1;
        default:
            break;
    }
    GOSTerr(0, GOST_R_CTRL_CALL_FAILED);
    return -2;
}

bool equalsIgnoreCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::toupper(static_cast<unsigned char>(*a)) !=
            std::toupper(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

struct ParamsetName {
    const char* name;
    int nid256;  // NID_undef: not accepted
    int nid512;
};

const ParamsetName kParamsetNames[] = {
    {"0", NID_id_GostR3410_2001_TestParamSet, NID_undef},
    {"A", NID_id_GostR3410_2001_CryptoPro_A_ParamSet, NID_id_tc26_gost_3410_2012_512_paramSetA},
    {"B", NID_id_GostR3410_2001_CryptoPro_B_ParamSet, NID_id_tc26_gost_3410_2012_512_paramSetB},
    {"C", NID_id_GostR3410_2001_CryptoPro_C_ParamSet, NID_undef},
    {"XA", NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet, NID_undef},
    {"XB", NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet, NID_undef},
    {"TC26-A", NID_id_tc26_gost_3410_2012_256_paramSetA, NID_id_tc26_gost_3410_2012_512_paramSetA},
    {"TC26-B", NID_id_tc26_gost_3410_2012_256_paramSetB, NID_id_tc26_gost_3410_2012_512_paramSetB},
    {"TC26-C", NID_id_tc26_gost_3410_2012_256_paramSetC, NID_id_tc26_gost_3410_2012_512_paramSetC},
    {"TC26-D", NID_id_tc26_gost_3410_2012_256_paramSetD, NID_undef},
};

bool allowedByOid(int nid, bool is512) {
    if (is512) {
        return nid == NID_id_tc26_gost_3410_2012_512_paramSetA ||
               nid == NID_id_tc26_gost_3410_2012_512_paramSetB ||
               nid == NID_id_tc26_gost_3410_2012_512_paramSetC;
    }
    return nid >= NID_id_GostR3410_2001_TestParamSet &&
           nid <= NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet;
}

int ctrlStr(EVP_PKEY_CTX* ctx, const char* type, const char* value, bool is512) {
    if (type == nullptr || std::strcmp(type, "paramset") != 0) {
        return -2;
    }
    if (value == nullptr) {
        return 0;
    }
    // Every refusal says why: a set the key size has not, a short name of no set, or a name or
    // number of no set the key size takes.
    for (const ParamsetName& row : kParamsetNames) {
        if (equalsIgnoreCase(value, row.name)) {
            const int nid = is512 ? row.nid512 : row.nid256;
            if (nid == NID_undef) {
                GOSTerr(0, GOST_R_INVALID_PARAMSET);
                return 0;
            }
            return pkeyCtrl(ctx, EVP_PKEY_CTRL_GOST_PARAMSET, nid, nullptr);
        }
    }
    const size_t length = std::strlen(value);
    const bool shortName =
        length == 1 || (length == 2 && std::toupper(static_cast<unsigned char>(value[0])) == 'X') ||
        (length == 6 && strncasecmp(value, "TC26-", 5) == 0);
    const int nid = shortName ? NID_undef : OBJ_txt2nid(value);
    if (nid == NID_undef || !allowedByOid(nid, is512)) {
        GOSTerr(0, GOST_R_INVALID_PARAMSET);
        return 0;
    }
    return pkeyCtrl(ctx, EVP_PKEY_CTRL_GOST_PARAMSET, nid, nullptr);
}

int pkey_gost_ec_ctrl_str_256(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    return ctrlStr(ctx, type, value, false);
}

int pkey_gost_ec_ctrl_str_512(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    return ctrlStr(ctx, type, value, true);
}

// The key type a generated key gets: 811 stays 811; a GOST R 34.10-2012 method follows the set.
int keyTypeForSet(bool is2001, int paramNid) {
    if (is2001) {
        return NID_id_GostR3410_2001;
    }
    return allowedByOid(paramNid, true) ? NID_id_GostR3410_2012_512 : NID_id_GostR3410_2012_256;
}

int paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, bool is2001) {
    gost_pmeth_data* data = dataOf(ctx);
    if (data == nullptr || data->sign_param_nid == NID_undef) {
        GOSTerr(0, GOST_R_NO_PARAMETERS_SET);
        return 0;
    }
    openssl::EcKeyPtr ec(EC_KEY_new());
    if (!ec || !fill_gost_ec_params(ec.get(), data->sign_param_nid)) {
        return 0;
    }
    const int type = keyTypeForSet(is2001, data->sign_param_nid);
    if (!gost_engine_may_make_key(type)) {
        return 0;
    }
    if (!EVP_PKEY_assign(pkey, type, ec.get())) {
        if (!gost_key_type_served(type)) {
            GOSTerr(0, GOST_R_KEY_TYPE_WITHOUT_ENGINE);
        }
        return 0;
    }
    ec.release();
    return 1;
}

int keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, bool is2001) {
    if (!paramgen(ctx, pkey, is2001)) {
        return 0;
    }
    return gost_ec_keygen(static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)));
}

int paramgen2001(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    return paramgen(ctx, pkey, true);
}
int paramgen2012(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    return paramgen(ctx, pkey, false);
}
int keygen2001(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    return keygen(ctx, pkey, true);
}
int keygen2012(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    return keygen(ctx, pkey, false);
}

int pkeyVerify(EVP_PKEY_CTX* ctx, const unsigned char* sig, size_t sigLen, const unsigned char* tbs,
               size_t tbsLen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr || sig == nullptr) {
        return 0;
    }
    openssl::EcdsaSigPtr parsed(gost_unpack_sign(sig, sigLen));
    if (!parsed) {
        return 0;
    }
    return gost_ec_verify(tbs, tbsLen, parsed.get(), static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)));
}

int initOne(EVP_PKEY_CTX*) {
    return 1;
}

}  // namespace

int gost_default_digest_nid(int keyType) {
    switch (keyType) {
        case NID_id_GostR3410_2001:
            return NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_256:
            return NID_id_GostR3411_2012_256;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_undef;
    }
}

void gost_sign_register_pmeth(EVP_PKEY_METHOD* pmeth) {
    int type = NID_undef;
    EVP_PKEY_meth_get0_info(&type, nullptr, pmeth);
    // Every callback runs in the engine's guard: no exception reaches OpenSSL.
    EVP_PKEY_meth_set_init(pmeth, gost_guarded<pkeyInit>);
    EVP_PKEY_meth_set_cleanup(pmeth, gost_guarded<pkeyCleanup>);
    EVP_PKEY_meth_set_copy(pmeth, gost_guarded<pkeyCopy>);
    EVP_PKEY_meth_set_ctrl(pmeth, gost_guarded<pkeyCtrl, -2>,
                           type == NID_id_GostR3410_2012_512
                               ? gost_guarded<pkey_gost_ec_ctrl_str_512, -2>
                               : gost_guarded<pkey_gost_ec_ctrl_str_256, -2>);
    const bool is2001 = type == NID_id_GostR3410_2001;
    EVP_PKEY_meth_set_paramgen(pmeth, initOne,
                               is2001 ? gost_guarded<paramgen2001> : gost_guarded<paramgen2012>);
    EVP_PKEY_meth_set_keygen(pmeth, nullptr,
                             is2001 ? gost_guarded<keygen2001> : gost_guarded<keygen2012>);
    EVP_PKEY_meth_set_sign(pmeth, nullptr, gost_guarded<sign>);
    EVP_PKEY_meth_set_verify(pmeth, nullptr, gost_guarded<pkeyVerify>);
    EVP_PKEY_meth_set_encrypt(pmeth, initOne, gost_guarded<pkey_gost_eccp_encrypt, -1>);
    EVP_PKEY_meth_set_decrypt(pmeth, nullptr, gost_guarded<pkey_gost_decrypt>);
    EVP_PKEY_meth_set_derive(pmeth, initOne, gost_guarded<pkey_gost_ec_derive>);
}
