// RSA token keys as OpenSSL keys over the "libp11 RSA method"; key references; and the one
// OpenSSL key per cache entry.
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/obj_mac.h>

#include "libp11-int.h"
#include "p11_attr.h"
#include "tv/openssl_handles.h"

namespace {

// Built once, even across threads. The copy keeps the default RSA behaviour except private
// encryption and decryption, which go to the token. If the copy fails, the null result is kept and
// every later call gets null.
RSA_METHOD* libp11RsaMethod() {
    static RSA_METHOD* method = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        method = RSA_meth_dup(RSA_get_default_method());
        if (method != nullptr) {
            RSA_meth_set1_name(method, "libp11 RSA method");
            RSA_meth_set_priv_enc(method, PKCS11_private_encrypt);
            RSA_meth_set_priv_dec(method, PKCS11_rsa_decrypt);
        }
    });
    return method;
}

}  // namespace

p11_key_ref* pkcs11_new_key_ref(PKCS11_KEY* key) {
    // The reference shares the slot's session object and takes a count on it, so the session
    // outlives any OpenSSL key that holds the reference.
    p11_session* session = PRIVSLOT(TOKEN2SLOT(KEY2TOKEN(key)))->shared;
    if (session == nullptr || !p11_session_up_ref(session)) {
        return nullptr;
    }
    auto* ref = static_cast<p11_key_ref*>(OPENSSL_zalloc(sizeof(p11_key_ref)));
    if (ref == nullptr) {
        // Gives back the count just taken.
        p11_session_free(session);
        return nullptr;
    }
    ref->session = session;
    ref->object = PRIVKEY(key)->object;
    ref->reserved = 0;
    return ref;
}

// Drops the session count taken by pkcs11_new_key_ref, then frees the reference. A null reference
// is ignored.
void pkcs11_release_key_ref(p11_key_ref* ref) {
    if (ref == nullptr) {
        return;
    }
    p11_session_free(ref->session);
    OPENSSL_free(ref);
}

int pkcs11_get_evp_key_rsa(PKCS11_KEY* key, EVP_PKEY* pkey) {
    PKCS11_TOKEN* token = KEY2TOKEN(key);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Only the public parts are read. The private key stays on the token and is reached through
    // the key reference.
    const bool read = pkcs11_getattr_bn(token, PRIVKEY(key)->object, CKA_MODULUS, &n) == 0 &&
                      pkcs11_getattr_bn(token, PRIVKEY(key)->object, CKA_PUBLIC_EXPONENT, &e) == 0;
    openssl::BignumPtr modulus(n);
    openssl::BignumPtr exponent(e);
    if (!read) {
        return 0;
    }
    openssl::RsaPtr rsa(RSA_new());
    // Until RSA_set0_key succeeds, the two numbers stay with their holders and are freed on
    // return.
    if (rsa == nullptr || !RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr)) {
        return 0;
    }
    modulus.release();
    exponent.release();
    // Released before the RSA key is freed, as the key holds it.
    std::unique_ptr<p11_key_ref, openssl::Deleter<p11_key_ref, pkcs11_release_key_ref>> ref(
        pkcs11_new_key_ref(key));
    RSA_METHOD* method = libp11RsaMethod();
    if (ref == nullptr || method == nullptr) {
        return 0;
    }
    // Slot 0 is where PKCS11_private_encrypt, PKCS11_rsa_decrypt and PKCS11_rsa_sign look for the
    // reference.
    RSA_set_ex_data(rsa.get(), 0, ref.get());
    RSA_set_method(rsa.get(), method);
    if (!EVP_PKEY_assign(pkey, EVP_PKEY_RSA, rsa.get())) {
        // Clearing the slot keeps the RSA key, freed on return, from pointing at the reference
        // that its holder frees.
        RSA_set_ex_data(rsa.get(), 0, nullptr);
        return 0;
    }
    // On success the EVP key owns the RSA key, and the RSA key's slot keeps the reference.
    rsa.release();
    ref.release();
    return 1;
}

EVP_PKEY* PKCS11_get_private_key(PKCS11_KEY* key) {
    // Each PKCS11_KEY gets one OpenSSL key, cached in evp_key and returned on every later call.
    if (key->evp_key != nullptr) {
        return key->evp_key;
    }
    openssl::EvpPkeyPtr pkey(EVP_PKEY_new());
    if (pkey == nullptr) {
        return nullptr;
    }
    int ok = 0;
    // A kind not listed leaves ok at 0, so the new key is freed, nothing is cached and null is
    // returned.
    switch (PRIVKEY(key)->kind) {
        case PKCS11_KIND_RSA:
            ok = pkcs11_get_evp_key_rsa(key, pkey.get());
            break;
        case PKCS11_KIND_GOST2001:
            ok = pkcs11_get_evp_key_gost(key, pkey.get(), NID_id_GostR3410_2001);
            break;
        case PKCS11_KIND_GOST2012_256:
            ok = pkcs11_get_evp_key_gost(key, pkey.get(), NID_id_GostR3410_2012_256);
            break;
        case PKCS11_KIND_GOST2012_512:
            ok = pkcs11_get_evp_key_gost(key, pkey.get(), NID_id_GostR3410_2012_512);
            break;
    }
    if (!ok) {
        return nullptr;
    }
    key->evp_key = pkey.release();
    return key->evp_key;
}

EVP_PKEY* PKCS11_get_public_key(PKCS11_KEY* key) {
    // The same cached object serves as the public key.
    return PKCS11_get_private_key(key);
}
