// GOST R 34.10 key parameters: which key lies on which set, the profile's digest parameter set
// of each, and their DER.
#include "gost-common/gost_key_params.h"

#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "gost-common/gost_asn1.h"
#include "gost-common/gost_paramsets.h"

namespace {

// The tc26 256-bit sets B, C and D use the same curves as CryptoPro A, B and C, and
// gost_crypt_curve maps them alike. A 2001 key may therefore name them. Set A is a different curve
// and is left out.
bool repeatsCryptoProCurve(int curveNid) {
    return curveNid == NID_id_tc26_gost_3410_2012_256_paramSetB ||
           curveNid == NID_id_tc26_gost_3410_2012_256_paramSetC ||
           curveNid == NID_id_tc26_gost_3410_2012_256_paramSetD;
}

}  // namespace

// 2001 keys take the CryptoPro sets, the exchange sets included, and tc26 256 B to D. 2012 256-bit
// keys take the CryptoPro sets and all four tc26 256 sets. 2012 512-bit keys take only tc26 512 A
// to C. Any other algorithm is refused.
bool gost_key_params_allowed(int algorithmNid, int curveNid) {
    switch (algorithmNid) {
        case NID_id_GostR3410_2001:
            return gost_paramset_is_cryptopro(curveNid) || repeatsCryptoProCurve(curveNid);
        case NID_id_GostR3410_2012_256:
            return gost_paramset_is_cryptopro(curveNid) || gost_paramset_is_tc26_256(curveNid);
        case NID_id_GostR3410_2012_512:
            return gost_paramset_is_tc26_512(curveNid);
        default:
            return false;
    }
}

// Returns the digest set written beside the curve, or NID_undef when the field is left out. For
// example, 2012-256 on CryptoPro-A gives NID_id_GostR3411_2012_256, while 2012-256 on tc26 256 A
// gives nothing.
int gost_key_params_digest(int algorithmNid, int curveNid) {
    if (!gost_key_params_allowed(algorithmNid, curveNid)) {
        return NID_undef;
    }
    if (algorithmNid == NID_id_GostR3410_2001) {
        return NID_id_GostR3411_94_CryptoProParamSet;
    }
    return algorithmNid == NID_id_GostR3410_2012_256 && gost_paramset_is_cryptopro(curveNid)
               ? NID_id_GostR3411_2012_256
               : NID_undef;
}

ASN1_STRING* gost_key_params_encode(int algorithmNid, int curveNid) {
    if (!gost_key_params_allowed(algorithmNid, curveNid)) {
        return nullptr;
    }
    const GostKeyParamsPtr params(GOST_KEY_PARAMS_new());
    if (!params) {
        return nullptr;
    }
    // The fresh structure's key_params is released before it is replaced by the nid's object.
    ASN1_OBJECT_free(params->key_params);
    params->key_params = OBJ_nid2obj(curveNid);
    const int digest = gost_key_params_digest(algorithmNid, curveNid);
    if (digest != NID_undef) {
        params->hash_params = OBJ_nid2obj(digest);
    }
    // i2d_GOST_KEY_PARAMS allocates der because the pointer starts null. On success
    // ASN1_STRING_set0 hands that buffer to sequence, which then frees it.
    unsigned char* der = nullptr;
    const int length = i2d_GOST_KEY_PARAMS(params.get(), &der);
    openssl::Asn1StringPtr sequence(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    if (length <= 0 || !sequence) {
        OPENSSL_free(der);
        return nullptr;
    }
    ASN1_STRING_set0(sequence.get(), der, length);
    return sequence.release();
}

GostKeyParamsRead gost_key_params_decode(const X509_ALGOR* algorithm, int* algorithmNid,
                                         int* curveNid) {
    const ASN1_OBJECT* object = nullptr;
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(&object, &type, &value, algorithm);
    // Absent, NULL or any other non-SEQUENCE parameters end here as notSequence, before any
    // decoding.
    if (type != V_ASN1_SEQUENCE || value == nullptr) {
        return GostKeyParamsRead::notSequence;
    }
    const auto* sequence = static_cast<const ASN1_STRING*>(value);
    const unsigned char* cursor = ASN1_STRING_get0_data(sequence);
    const GostKeyParamsPtr params(
        d2i_GOST_KEY_PARAMS(nullptr, &cursor, ASN1_STRING_length(sequence)));
    if (!params) {
        return GostKeyParamsRead::undecodable;
    }
    // The outputs are assigned only after every check passes, so after any refusal callers still
    // see the values they passed in.
    const int algorithmId = OBJ_obj2nid(object);
    const int curve = OBJ_obj2nid(params->key_params);
    // The reader is looser than the writer. It accepts any digest set or none, and cipher
    // parameters too. Only a 2001 key must carry a digest set.
    if (!gost_key_params_allowed(algorithmId, curve) ||
        (algorithmId == NID_id_GostR3410_2001 && params->hash_params == nullptr)) {
        return GostKeyParamsRead::refused;
    }
    *algorithmNid = algorithmId;
    *curveNid = curve;
    return GostKeyParamsRead::ok;
}
