// The exports that turn a token's key pair into an OpenSSL key and make such a key forget its
// private key handle.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <tv_pkcs11_vendor.h>

#include <memory>

#include "gost-common/gost_key_types.h"
#include "hard/token_ecdsa_key.h"
#include "hard/token_gost_key.h"
#include "hard/token_rsa_key.h"
#include "orig/gost_key_params.h"
#include "p11/session.h"
#include "p11/session_lock.h"
#include "p11/token_object.h"
#include "tv/c_boundary_guard.h"
#include "tv/openssl_handles.h"
#include "tv_engine.h"
#include "util/ec_key_method.h"
#include "util/engine_key.h"
#include "util/errors.h"
#include "util/lifecycle.h"
#include "util/rsa_method.h"

namespace tveng {
namespace {

// Whether this engine serves the ASN.1 method of the NID (it must be the default for GOST keys).
// The lookup's functional reference is given back whatever the answer.
bool engineServesAsn1(int nid) {
    return gost_key_type_owner(nid, boundEngine(), nullptr) == GostKeyTypeOwner::self;
}

int wrapRsa(EVP_PKEY* pkey, SessObj session, CK_OBJECT_HANDLE privateKey,
            CK_OBJECT_HANDLE publicKey) {
    openssl::RsaPtr rsa(tv_eng_rsa_new());
    if (!rsa || tokenRsaKeyAttach(rsa.get(), session, privateKey, publicKey) != 1 ||
        EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa.get()) != 1) {
        return 0;
    }
    rsa.release();  // the EVP_PKEY owns it now
    return 1;
}

int wrapEc(EVP_PKEY* pkey, SessObj session, CK_OBJECT_HANDLE privateKey,
           CK_OBJECT_HANDLE publicKey) {
    openssl::EcKeyPtr ec(tv_eng_ec_key_new());
    if (!ec || tokenEcdsaKeyAttach(ec.get(), session, privateKey, publicKey) != 1 ||
        EC_KEY_get0_public_key(ec.get()) == nullptr ||
        EVP_PKEY_assign(pkey, EVP_PKEY_EC, ec.get()) != 1) {
        return 0;
    }
    ec.release();  // the EVP_PKEY owns it now
    return 1;
}

int wrapGost(EVP_PKEY* pkey, SessObj session, CK_OBJECT_HANDLE privateKey,
             CK_OBJECT_HANDLE publicKey) {
    openssl::EcKeyPtr ec(tv_eng_ec_key_new());
    if (!ec) {
        return 0;
    }
    const int nid = tokenGostKeyAttach(ec.get(), session, privateKey, publicKey);
    if (nid == 0) {
        return 0;
    }
    if (!engineServesAsn1(nid)) {
        TVENG_ERR(engine_not_default);
        return 0;
    }
    if (EVP_PKEY_assign(pkey, nid, ec.get()) != 1) {
        return 0;
    }
    ec.release();  // the EVP_PKEY owns it now
    return 1;
}

EVP_PKEY* keyPairWrap(tv_eng_p11_session* handle, CK_OBJECT_HANDLE privateKey,
                      CK_OBJECT_HANDLE publicKey) {
    if (handle == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    SessObj session = sessionFromHandle(handle);
    CK_KEY_TYPE type = 0;
    if (session.ops == nullptr || underSessionLock(session, [&] {
                                      return readUlongAttribute(session, publicKey, CKA_KEY_TYPE,
                                                                &type);
                                  }) != 1) {
        return nullptr;
    }
    openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    int ok = 0;
    switch (type) {
        case CKK_RSA:
            ok = wrapRsa(pkey.get(), session, privateKey, publicKey);
            break;
        case CKK_EC:
            ok = wrapEc(pkey.get(), session, privateKey, publicKey);
            break;
        case CKK_GOSTR3410:
        case CKK_TV_GOSTR3410_512:
            ok = wrapGost(pkey.get(), session, privateKey, publicKey);
            break;
        default:
            TVENG_ERR(wrong_key);
            break;
    }
    // RSA and EC keys reach the engine's pkey methods (PSS and OAEP parameters for the token)
    // through the key itself: those methods are no default of OpenSSL's.
    if (ok == 1 && (type == CKK_RSA || type == CKK_EC) &&
        EVP_PKEY_set1_engine(pkey.get(), boundEngine()) != 1) {
        ok = 0;
    }
    return ok == 1 ? pkey.release() : nullptr;
}

int keyPairInvalidate(EVP_PKEY* pkey) {
    const int type = pkey == nullptr ? NID_undef : EVP_PKEY_get_base_id(pkey);
    EngKeyObj key = engKeyNull();
    if (type == EVP_PKEY_RSA) {
        key = engKeyOfRsa(EVP_PKEY_get0_RSA(pkey));
    } else if (type == EVP_PKEY_EC) {
        key = engKeyOfEc(EVP_PKEY_get0_EC_KEY(pkey));
    } else if (isGostKeyAlgorithm(type)) {
        key = engKeyOfEc(gostEcOf(pkey));
    }
    if (key.inst == nullptr) {
        TVENG_ERR(wrong_key);
        return 0;
    }
    return key.ops->invalidate(&key);
}

}  // namespace
}  // namespace tveng

extern "C" {

EVP_PKEY* tv_eng_p11_key_pair_wrap(tv_eng_p11_session* session, CK_OBJECT_HANDLE private_key,
                                   CK_OBJECT_HANDLE public_key) {
    return tv::guardCBoundary<EVP_PKEY*>(nullptr, tveng::raiseEngError, [&]() -> EVP_PKEY* {
        return tveng::keyPairWrap(session, private_key, public_key);
    });
}

int tv_eng_p11_key_pair_invalidate(EVP_PKEY* pkey) {
    return tv::guardCBoundary(0, tveng::raiseEngError,
                              [&]() -> int { return tveng::keyPairInvalidate(pkey); });
}

}  // extern "C"
