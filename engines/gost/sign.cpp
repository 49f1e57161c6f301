// GOST R 34.10 signing of a ready digest: the token signs for keys with a token key reference
// (under the session lock, so no other user of the session gets between C_SignInit and C_Sign);
// other keys sign in software.
#include "sign.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "orig/gost_ec_sign.h"
#include "gost_err.h"
#include "orig/gost_keys.h"
#include "p11_scoped.h"
#include "tv/openssl_handles.h"
#include "tv/pkcs11_answers.h"
#include "tv/pkcs11_function_list.h"

namespace {

// The token's signature of `size` bytes (the key fixes it) into the caller's *sigLen bytes.
int tokenSign(const p11_key_ref* ref, CK_MECHANISM_TYPE mechanismType, size_t size,
              unsigned char* sig, size_t* sigLen, const unsigned char* tbs, size_t tbsLen) {
    p11_session* session = ref->session;
    CK_RV rv = CKR_OK;
    {
        const P11SessionLock lock(session);
        if (!lock.locked()) {
            return 0;
        }
        CK_FUNCTION_LIST* p11 = session->functionList;
        CK_MECHANISM mechanism = {mechanismType, nullptr, 0};
        rv = p11->C_SignInit(session->session, &mechanism, ref->object);
        if (rv != CKR_OK) {
            TVGEerr(0, ckr_to_tvge_reason(rv));
            return 0;
        }
        CK_ULONG length = static_cast<CK_ULONG>(*sigLen);
        rv = p11->C_Sign(session->session, const_cast<unsigned char*>(tbs),
                         static_cast<CK_ULONG>(tbsLen), sig, &length);
        if (rv == CKR_OK) {
            rv = tv::p11::checkAnsweredSize(length, static_cast<CK_ULONG>(*sigLen),
                                            static_cast<CK_ULONG>(size));
        }
        if (rv == CKR_OK && tv::p11::checkSignatureHalves(sig, length) != CKR_OK) {
            TVGEerr(0, ckr_to_tvge_reason(CKR_DEVICE_ERROR));
            ERR_add_error_data(1, tv::p11::moduleFault(tv::p11::moduleFile(p11),
                                                       tv::p11::zeroInSignature("C_Sign"))
                                      .c_str());
            return 0;
        }
        if (rv == CKR_OK) {
            *sigLen = static_cast<size_t>(length);
        }
        // A length past any signature's is no token's answer; its words name the module.
        if (rv == CKR_BUFFER_TOO_SMALL &&
            tv::p11::checkAnnounced(tv::p11::Kind::Output, length) != CKR_OK) {
            TVGEerr(0, ckr_to_tvge_reason(CKR_DEVICE_ERROR));
            ERR_add_error_data(
                1, tv::p11::moduleFault(tv::p11::moduleFile(p11),
                                        tv::p11::pastMost("C_Sign", tv::p11::Kind::Output, length))
                       .c_str());
            return 0;
        }
    }
    if (rv != CKR_OK) {
        TVGEerr(0, ckr_to_tvge_reason(rv));
        return 0;
    }
    return 1;
}

}  // namespace

int sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* sigLen, const unsigned char* tbs,
         size_t tbsLen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (pkey == nullptr || sigLen == nullptr) {
        return 0;
    }
    const int keyType = EVP_PKEY_get_base_id(pkey);
    // s and r, each as long as the private key.
    const size_t size = 2 * gost_key_size(keyType);
    if (size == 0) {
        return 0;
    }
    if (sig == nullptr) {
        *sigLen = size;
        return 1;
    }
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    const auto* ref =
        ec != nullptr ? static_cast<const p11_key_ref*>(EC_KEY_get_ex_data(ec, 0)) : nullptr;
    if (ref != nullptr) {
        return tokenSign(
            ref, keyType == NID_id_GostR3410_2012_512 ? CKM_TV_GOSTR3410_512 : CKM_GOSTR3410, size,
            sig, sigLen, tbs, tbsLen);
    }
    // The whole signature is written: the caller's buffer must hold it.
    if (*sigLen < size) {
        GOSTerr(0, GOST_R_INVALID_BUFFER_SIZE);
        return 0;
    }
    const openssl::EcdsaSigPtr parts(gost_ec_sign(tbs, tbsLen, ec));
    if (!parts) {
        return 0;
    }
    *sigLen = size;
    return gost_pack_sign(parts.get(), sig, size);
}
