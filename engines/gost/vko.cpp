// GOST key-transport decryption: for token keys the token derives the KEK (VKO) from its
// private key and the sender's ephemeral point and unwraps the content key, under the session
// lock; both temporary keys are session objects destroyed before returning.
#include "vko.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gost-common/gost_asn1.h"
#include "orig/gost_ec_keyx.h"
#include "gost_err.h"
#include "orig/gost_keys.h"
#include "p11_scoped.h"
#include "tv/openssl_handles.h"
#include "tv/pkcs11_answers.h"

namespace {

// Length of the content key that is unwrapped and returned; every path reports this size to its
// caller.
constexpr size_t kKeySize = 32;

// DER of the two GOST 28147-89 parameter sets the token takes for the derived KEK.
const unsigned char kCryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};
const unsigned char kTc26Z[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

// The token key reference that the engine keeps as ex_data index 0 of the EC key inside pkey;
// nullptr when there is no pkey, no EC key or no reference, which is what sends decryption to the
// software path.
const p11_key_ref* keyRefOf(EVP_PKEY* pkey) {
    auto* ec = pkey != nullptr ? static_cast<EC_KEY*>(EVP_PKEY_get0(pkey)) : nullptr;
    return ec != nullptr ? static_cast<const p11_key_ref*>(EC_KEY_get_ex_data(ec, 0)) : nullptr;
}

}  // namespace

int derive_and_unwrap(const p11_key_ref* ref, const unsigned char* pub, size_t pubLen,
                      const unsigned char* ukm, size_t ukmLen, const unsigned char* wrapped,
                      size_t wrappedLen, unsigned char* out, size_t* outLen, int paramNid,
                      int is2012) {
    // Only the two parameter sets below are accepted; any other paramNid returns 0 before the
    // token is asked anything.
    const unsigned char* paramDer = nullptr;
    size_t paramDerLen = 0;
    if (paramNid == NID_id_Gost28147_89_CryptoPro_A_ParamSet) {
        paramDer = kCryptoProA;
        paramDerLen = sizeof kCryptoProA;
    } else if (paramNid == NID_id_tc26_gost_28147_param_Z) {
        paramDer = kTc26Z;
        paramDerLen = sizeof kTc26Z;
    } else {
        return 0;
    }
    // ref must not be null, and the caller holds this session's lock for the whole derive, unwrap
    // and read.
    const p11_session* session = ref->session;
    CK_FUNCTION_LIST* p11 = session->functionList;

    // The 2001 parameters point straight into the caller's pub and ukm; the casts only drop const
    // for the PKCS#11 structure, whose fields are not const.
    CK_GOSTR3410_DERIVE_PARAMS params2001 = {
        CKD_TV_VKO, const_cast<unsigned char*>(pub), static_cast<CK_ULONG>(pubLen),
        const_cast<unsigned char*>(ukm), static_cast<CK_ULONG>(ukmLen)};
    // Declared outside the if because derive points into it, so it must stay alive until
    // C_DeriveKey has returned.
    std::vector<unsigned char> params2012;
    CK_MECHANISM derive = {CKM_GOSTR3410_DERIVE, &params2001, sizeof params2001};
    if (is2012) {
        params2012.resize(TV_GOST12_DERIVE_PARAM_LEN(pubLen, ukmLen));
        tv_gost12_derive_param_build(params2012.data(), CKD_TV_VKO, pub,
                                     static_cast<CK_ULONG>(pubLen), ukm,
                                     static_cast<CK_ULONG>(ukmLen));
        derive = {CKM_TV_GOSTR3410_12_DERIVE, params2012.data(),
                  static_cast<CK_ULONG>(params2012.size())};
    }
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE gostKeyType = CKK_GOST28147;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    // A session-only secret key whose GOST 28147-89 parameters are the DER chosen above; the 4
    // passed to C_DeriveKey is this array's length.
    CK_ATTRIBUTE kekTemplate[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_KEY_TYPE, &gostKeyType, sizeof gostKeyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(paramDer),
         static_cast<CK_ULONG>(paramDerLen)},
    };
    P11TemporaryObject kek(session);
    CK_RV rv =
        p11->C_DeriveKey(session->session, &derive, ref->object, kekTemplate, 4, kek.handle());
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    // The CryptoPro unwrap takes the same UKM as its mechanism parameter; wrapped holds 32 bytes
    // of encrypted key followed by the 4-byte MAC.
    CK_MECHANISM unwrap = {CKM_GOST28147_KEY_WRAP, const_cast<unsigned char*>(ukm),
                           static_cast<CK_ULONG>(ukmLen)};
    // The content key is made non-sensitive and extractable so that its CKA_VALUE can be read back
    // below; the 5 passed to C_UnwrapKey is this array's length.
    CK_ATTRIBUTE cekTemplate[] = {
        {CKA_CLASS, &secretClass, sizeof secretClass},
        {CKA_KEY_TYPE, &gostKeyType, sizeof gostKeyType},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_SENSITIVE, &no, sizeof no},
        {CKA_EXTRACTABLE, &yes, sizeof yes},
    };
    P11TemporaryObject cek(session);
    rv = p11->C_UnwrapKey(session->session, &unwrap, kek.get(), const_cast<unsigned char*>(wrapped),
                          static_cast<CK_ULONG>(wrappedLen), cekTemplate, 5, cek.handle());
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    // room is the caller's buffer size, which pkey_gost_decrypt has already checked is at least
    // kKeySize.
    const CK_ULONG room = static_cast<CK_ULONG>(*outLen);
    CK_ATTRIBUTE value = {CKA_VALUE, out, room};
    rv = p11->C_GetAttributeValue(session->session, cek.get(), &value, 1);
    if (rv == CKR_OK) {
        rv = tv::p11::checkAttribute(value, room);
    }
    if (rv == CKR_OK) {
        // The length the token answered is checked against both the room offered and the 32-byte
        // key size.
        rv = tv::p11::checkAnsweredSize(value.ulValueLen, room, kKeySize);
    }
    if (rv != CKR_OK) {
        // The whole buffer is wiped on failure so that no part of a key stays in the caller's
        // memory.
        OPENSSL_cleanse(out, room);
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    *outLen = static_cast<size_t>(value.ulValueLen);
    return 1;
}

int pkey_gost_token_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                            const unsigned char* in, size_t inLen) {
    EVP_PKEY* own = EVP_PKEY_CTX_get0_pkey(ctx);
    const int keyType = EVP_PKEY_get_base_id(own);
    if (keyType != NID_id_GostR3410_2001 && keyType != NID_id_GostR3410_2012_256 &&
        keyType != NID_id_GostR3410_2012_512) {
        GOSTerr(0, GOST_R_WRONG_KEY_TYPE);
        return -1;
    }
    // Parsing failure returns -1; the parser owns its own error reporting.
    GostKeyTransportPtr transport(gost_transport_parse(in, inLen));
    if (!transport) {
        return -1;
    }
    const int paramNid = OBJ_obj2nid(transport->key_agreement_info->cipher);
    if (paramNid == NID_undef) {
        GOSTerr(0, GOST_R_ERROR_PARSING_CIPHER_NID);
        return -1;
    }
    // 8 bytes of UKM from the ephemeral IV, and 32 bytes of encrypted key plus 4 bytes of MAC,
    // make up the 36-byte input of the unwrap.
    unsigned char ukm[8];
    unsigned char wrapped[36];
    std::memcpy(ukm, transport->key_agreement_info->eph_iv->data, sizeof ukm);
    std::memcpy(wrapped, transport->key_info->encrypted_key->data, 32);
    std::memcpy(wrapped + 32, transport->key_info->imit->data, 4);

    EVP_PKEY* ephemeral = transport->key_agreement_info->ephem_key != nullptr
                              ? X509_PUBKEY_get0(transport->key_agreement_info->ephem_key)
                              : nullptr;
    const auto* ephemeralEc =
        ephemeral != nullptr ? static_cast<const EC_KEY*>(EVP_PKEY_get0(ephemeral)) : nullptr;
    const EC_POINT* point = ephemeralEc != nullptr ? EC_KEY_get0_public_key(ephemeralEc) : nullptr;
    // A transport without an ephemeral key, or one that is not an EC key, is refused with 0.
    if (point == nullptr) {
        return 0;
    }
    // X then Y little-endian, sized by the own key; a point that does not fit is refused.
    const size_t half = gost_key_size(keyType);
    openssl::BignumPtr x(BN_new()), y(BN_new());
    std::vector<unsigned char> pub(2 * half);
    if (!x || !y ||
        !EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ephemeralEc), point, x.get(), y.get(),
                                         nullptr) ||
        !gost_bn_to_le(x.get(), pub.data(), half) ||
        !gost_bn_to_le(y.get(), pub.data() + half, half)) {
        GOSTerr(0, GOST_R_INCOMPATIBLE_PEER_KEY);
        return 0;
    }
    // Never null here, because pkey_gost_decrypt only calls this function when keyRefOf found a
    // reference.
    const p11_key_ref* ref = keyRefOf(own);
    int ok = 0;
    {
        const P11SessionLock lock(ref->session);
        if (!lock.locked()) {
            return 0;
        }
        ok =
            derive_and_unwrap(ref, pub.data(), pub.size(), ukm, sizeof ukm, wrapped, sizeof wrapped,
                              out, outLen, paramNid, keyType != NID_id_GostR3410_2001);
    }
    if (!ok) {
        return 0;
    }
    *outLen = kKeySize;
    return 1;
}

int pkey_gost_decrypt(EVP_PKEY_CTX* ctx, unsigned char* out, size_t* outLen,
                      const unsigned char* in, size_t inLen) {
    if (outLen == nullptr) {
        return 0;
    }
    // A null out is a size query: it answers kKeySize without touching the token.
    if (out == nullptr) {
        *outLen = kKeySize;
        return 1;
    }
    if (*outLen < kKeySize) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return 0;
    }
    // Keys that carry a token reference are decrypted on the token; all others go to the software
    // implementation.
    if (keyRefOf(EVP_PKEY_CTX_get0_pkey(ctx)) != nullptr) {
        return pkey_gost_token_decrypt(ctx, out, outLen, in, inLen);
    }
    return pkey_gost_eccp_decrypt(ctx, out, outLen, in, inLen);
}
