// GOST token keys as OpenSSL EC keys whose private operations go back to the token.
#include <cstring>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>

#include "gost-common/gost_curves.h"
#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/openssl_handles.h"
#include "tv/pkcs11_answers.h"

namespace {

// One parameter set: its DER encoding in a buffer sized for the longest entry, how many bytes are
// used, and the NID it selects.
struct ParamSetDer {
    unsigned char der[11];
    size_t length;
    int nid;
};

// DER of the curve parameter-set OIDs, in the order they are matched.
const ParamSetDer kParamSets[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, 9, NID_id_GostR3410_2001_TestParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01},
     9,
     NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02},
     9,
     NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03},
     9,
     NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00},
     9,
     NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01},
     9,
     NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01},
     11,
     NID_id_tc26_gost_3410_2012_256_paramSetA},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x02},
     11,
     NID_id_tc26_gost_3410_2012_256_paramSetB},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x03},
     11,
     NID_id_tc26_gost_3410_2012_256_paramSetC},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x04},
     11,
     NID_id_tc26_gost_3410_2012_256_paramSetD},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01},
     11,
     NID_id_tc26_gost_3410_2012_512_paramSetA},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x02},
     11,
     NID_id_tc26_gost_3410_2012_512_paramSetB},
    {{0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x03},
     11,
     NID_id_tc26_gost_3410_2012_512_paramSetC},
};

}  // namespace

int pkcs11_gost_params_to_nid(const unsigned char* der, size_t length) {
    // Only an exact match counts: a prefix or an empty value must not select a set.
    for (const ParamSetDer& set : kParamSets) {
        // memcmp runs only when the lengths are equal, so it never reads past the length the
        // caller gave.
        if (set.length == length && std::memcmp(set.der, der, length) == 0) {
            return set.nid;
        }
    }
    return NID_undef;
}

// Leading zero bytes are stripped before conversion: {0, 0, 5} becomes the single byte 5, and an
// all-zero input becomes length 0, which BN_bin2bn turns into zero.
BIGNUM* pkcs11_bn_from_bytes(const unsigned char* bytes, size_t length) {
    while (length > 0 && *bytes == 0) {
        ++bytes;
        --length;
    }
    return BN_bin2bn(bytes, static_cast<int>(length), nullptr);
}

// Returns 1 once pkey holds an EC key whose public point comes from the token's public object with
// the same id, and 0 otherwise. It runs only for tokens that pkcs11_is_maker_token accepts and
// that have a session.
int pkcs11_get_evp_key_gost(PKCS11_KEY* key, EVP_PKEY* pkey, int nid) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    CK_SESSION_HANDLE session;
    if (!pkcs11_is_maker_token(token) || !pkcs11_token_session(token, &session)) {
        return 0;
    }
    const CK_OBJECT_HANDLE object = PRIVKEY(key)->object;
    // The id as listed, of any length the token gives.
    const unsigned char* id = key->id;
    const size_t idLen = key->id_len;
    PKCS11_token_private* tpriv = PRIVTOKEN(token);
    PKCS11_KEY* publicKey = nullptr;
    // Searches the token's cached key list for the first non-private key with an equal id. An
    // empty id matches only an empty id. An unread list (nkeys -1) finds nothing.
    for (int i = 0; i < tpriv->nkeys; ++i) {
        PKCS11_KEY* candidate = &tpriv->keys[i];
        if (!candidate->isPrivate && candidate->id_len == idLen &&
            (idLen == 0 || std::memcmp(candidate->id, id, idLen) == 0)) {
            publicKey = candidate;
            break;
        }
    }
    if (publicKey == nullptr) {
        P11err(0, P11_R_KEY_NOT_FOUND);
        return 0;
    }
    unsigned char value[128];
    size_t valueLen = sizeof value;
    if (pkcs11_getattr_var(token, PRIVKEY(publicKey)->object, CKA_VALUE, value, &valueLen) != 0) {
        return 0;
    }
    // X and Y, each as long as the key.
    const CK_RV sized = tv::p11::checkAnsweredSize(valueLen, sizeof value,
                                                   nid == NID_id_GostR3410_2012_512 ? 128 : 64);
    if (sized != CKR_OK) {
        P11err_rv(0, sized);
        return 0;
    }
    // After the whole buffer is reversed, the code reads X from the second half and Y from the
    // first: with 64 bytes, X comes from bytes 32 to 63 and Y from bytes 0 to 31.
    std::reverse(value, value + valueLen);
    unsigned char params[100];
    size_t paramsLen = sizeof params;
    // The curve parameters are read from the private key's object, not from the public one.
    if (pkcs11_getattr_var(token, object, CKA_GOSTR3410_PARAMS, params, &paramsLen) != 0) {
        return 0;
    }
    const int curve = pkcs11_gost_params_to_nid(params, paramsLen);
    // The group stays empty when the parameters match no known set or the group cannot be built.
    // Either case is reported as an unknown key type.
    openssl::EcGroupPtr group(curve != NID_undef ? gost_curve_new_group(curve, false) : nullptr);
    if (!group) {
        P11err(0, P11_R_UNKNOWN_KEY_TYPE);
        return 0;
    }
    const size_t half = valueLen / 2;
    openssl::BignumPtr x(pkcs11_bn_from_bytes(value + half, valueLen - half));
    openssl::BignumPtr y(pkcs11_bn_from_bytes(value, half));
    openssl::EcKeyPtr ec(EC_KEY_new());
    if (!x || !y || !ec || !EC_KEY_set_group(ec.get(), group.get())) {
        P11err(0, P11_R_NO_MEMORY);
        return 0;
    }
    openssl::EcPointPtr point(EC_POINT_new(group.get()));
    if (!point ||
        !EC_POINT_set_affine_coordinates(group.get(), point.get(), x.get(), y.get(), nullptr) ||
        !EC_KEY_set_public_key(ec.get(), point.get())) {
        P11err(0, P11_R_UNKNOWN_KEY_TYPE);
        return 0;
    }
    p11_key_ref* ref = pkcs11_new_key_ref(key);
    if (ref == nullptr) {
        return 0;
    }
    // The key reference sits at ex-data index 0, where the private operations find their way back
    // to the token.
    EC_KEY_set_ex_data(ec.get(), 0, ref);
    // If the assignment fails, the ex-data is cleared and the reference released, and the EC key
    // is freed by its holder.
    if (!EVP_PKEY_assign(pkey, nid, ec.get())) {
        EC_KEY_set_ex_data(ec.get(), 0, nullptr);
        pkcs11_release_key_ref(ref);
        return 0;
    }
    // On success pkey owns the EC key, so the holder lets it go without freeing it.
    ec.release();
    return 1;
}
