// What the two engines' fuzz targets feed OpenSSL once an engine is the default: GOST private,
// public and parameter encodings (DER and PEM), certificates and CMS. The first input byte picks
// the decoder, the rest is the encoding. Used by engine/fuzz and engines/gost/fuzz.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

#include "gost-fuzz-key.h"

namespace tvfuzz {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)>;

inline BioPtr memoryBio() {
    return BioPtr(BIO_new(BIO_s_mem()), BIO_free);
}

inline BioPtr readBio(const uint8_t* data, size_t size) {
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)), BIO_free);
}

// Uses a decoded key the way callers do: printed, encoded again, compared, and a signature made
// or checked with it.
inline void useKey(EVP_PKEY* key, bool isPrivate) {
    if (key == nullptr) {
        return;
    }
    const BioPtr out = memoryBio();
    EVP_PKEY_print_params(out.get(), key, 0, nullptr);
    EVP_PKEY_print_public(out.get(), key, 0, nullptr);
    if (isPrivate) {
        EVP_PKEY_print_private(out.get(), key, 0, nullptr);
        unsigned char* der = nullptr;
        const int length = i2d_PrivateKey(key, &der);
        OPENSSL_free(der);
        (void)length;
    }
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length > 0) {
        const unsigned char* p = der;
        const PkeyPtr again(d2i_PUBKEY(nullptr, &p, length), EVP_PKEY_free);
        if (again) {
            (void)EVP_PKEY_eq(key, again.get());
        }
    }
    OPENSSL_free(der);
    (void)EVP_PKEY_get_bits(key);
    (void)EVP_PKEY_get_size(key);
    const int digestLength = EVP_PKEY_get_bits(key) > 256 ? 64 : 32;
    unsigned char digest[64] = {1, 2, 3, 4};
    unsigned char signature[256];
    size_t signatureLength = sizeof signature;
    const CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx) {
        return;
    }
    if (isPrivate && EVP_PKEY_sign_init(ctx.get()) == 1 &&
        EVP_PKEY_sign(ctx.get(), signature, &signatureLength, digest, digestLength) == 1) {
        if (EVP_PKEY_verify_init(ctx.get()) == 1) {
            (void)EVP_PKEY_verify(ctx.get(), signature, signatureLength, digest, digestLength);
        }
    } else if (EVP_PKEY_verify_init(ctx.get()) == 1) {
        std::fill(signature, signature + sizeof signature, 0x5A);
        (void)EVP_PKEY_verify(ctx.get(), signature, 2 * digestLength, digest, digestLength);
    }
}

inline void decodeKeys(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    const int mode = data[0] % 5;
    const uint8_t* body = data + 1;
    const long length = static_cast<long>(size - 1);
    if (mode == 0) {
        const unsigned char* p = body;
        PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, length), EVP_PKEY_free);
        useKey(key.get(), true);
    } else if (mode == 1) {
        const unsigned char* p = body;
        P8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length), PKCS8_PRIV_KEY_INFO_free);
        if (info) {
            PkeyPtr key(EVP_PKCS82PKEY(info.get()), EVP_PKEY_free);
            useKey(key.get(), true);
        }
    } else if (mode == 2) {
        const unsigned char* p = body;
        PkeyPtr key(d2i_PUBKEY(nullptr, &p, length), EVP_PKEY_free);
        useKey(key.get(), false);
    } else if (mode == 3) {
        for (const int type :
             {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
            const unsigned char* p = body;
            PkeyPtr key(d2i_KeyParams(type, nullptr, &p, length), EVP_PKEY_free);
            if (key) {
                const BioPtr out = memoryBio();
                EVP_PKEY_print_params(out.get(), key.get(), 0, nullptr);
                unsigned char* der = nullptr;
                const int written = i2d_KeyParams(key.get(), &der);
                OPENSSL_free(der);
                (void)written;
            }
        }
    } else {
        {
            const BioPtr in = readBio(body, length);
            PkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                        EVP_PKEY_free);
            useKey(key.get(), true);
        }
        {
            const BioPtr in = readBio(body, length);
            PkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
            useKey(key.get(), false);
        }
        {
            const BioPtr in = readBio(body, length);
            PkeyPtr key(PEM_read_bio_Parameters(in.get(), nullptr), EVP_PKEY_free);
            useKey(key.get(), false);
        }
    }
    ERR_clear_error();
}

inline void useCertificate(X509* cert) {
    if (cert == nullptr) {
        return;
    }
    const BioPtr out = memoryBio();
    X509_print(out.get(), cert);
    PkeyPtr key(X509_get_pubkey(cert), EVP_PKEY_free);
    if (key) {
        useKey(key.get(), false);
        (void)X509_verify(cert, key.get());
    }
}

inline void useCms(CMS_ContentInfo* cms, EVP_PKEY* ownKey, X509* ownCert) {
    if (cms == nullptr) {
        return;
    }
    const BioPtr printed = memoryBio();
    CMS_ContentInfo_print_ctx(printed.get(), cms, 0, nullptr);
    const int type = OBJ_obj2nid(CMS_get0_type(cms));
    const BioPtr out = memoryBio();
    if (type == NID_pkcs7_signed) {
        STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
        for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
            EVP_PKEY* key = nullptr;
            X509_ALGOR* digest = nullptr;
            X509_ALGOR* signature = nullptr;
            CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, i), &key, nullptr, &digest,
                                     &signature);
        }
        // The detached content goes through a buffering BIO: handed a memory BIO, OpenSSL 3.0's
        // CMS_verify copies it and loses the copy when the signed data is bad (its leak, not
        // ours).
        const std::unique_ptr<BIO, decltype(&BIO_free_all)> content(
            BIO_push(BIO_new(BIO_f_buffer()), BIO_new_mem_buf("fuzz", 4)), BIO_free_all);
        const unsigned flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
        (void)CMS_verify(cms, nullptr, nullptr, CMS_is_detached(cms) ? content.get() : nullptr,
                         out.get(), flags);
    } else if (type == NID_pkcs7_enveloped) {
        (void)CMS_decrypt(cms, ownKey, ownCert, nullptr, out.get(), CMS_BINARY);
        (void)CMS_decrypt(cms, ownKey, nullptr, nullptr, out.get(), CMS_BINARY);
    } else if (type == NID_pkcs7_data || type == NID_pkcs7_digest) {
        (void)CMS_data(cms, out.get(), 0);
    }
}

// The fixed recipient key and certificate of the CMS decoder (gost-fuzz-key.h).
struct OwnKey {
    PkeyPtr key{nullptr, EVP_PKEY_free};
    X509Ptr cert{nullptr, X509_free};
};

inline const OwnKey& ownKey() {
    static const OwnKey own = [] {
        OwnKey k;
        BioPtr keyIn(BIO_new_mem_buf(kFuzzGostKeyPem, -1), BIO_free);
        k.key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
        BioPtr certIn(BIO_new_mem_buf(kFuzzGostCertPem, -1), BIO_free);
        k.cert.reset(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
        if (!k.key || !k.cert) {
            abort();
        }
        return k;
    }();
    return own;
}

inline void decodeCertificatesAndCms(const uint8_t* data, size_t size) {
    if (size < 1) {
        return;
    }
    const int mode = data[0] % 4;
    const uint8_t* body = data + 1;
    const long length = static_cast<long>(size - 1);
    const OwnKey& own = ownKey();
    if (mode == 0) {
        const unsigned char* p = body;
        X509Ptr cert(d2i_X509(nullptr, &p, length), X509_free);
        useCertificate(cert.get());
    } else if (mode == 1) {
        const BioPtr in = readBio(body, length);
        X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
        useCertificate(cert.get());
    } else if (mode == 2) {
        const BioPtr in = readBio(body, length);
        CmsPtr cms(d2i_CMS_bio(in.get(), nullptr), CMS_ContentInfo_free);
        useCms(cms.get(), own.key.get(), own.cert.get());
    } else {
        const BioPtr in = readBio(body, length);
        CmsPtr cms(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr), CMS_ContentInfo_free);
        useCms(cms.get(), own.key.get(), own.cert.get());
    }
    ERR_clear_error();
}

}  // namespace tvfuzz
