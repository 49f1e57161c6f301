// What the two engines' fuzz targets feed OpenSSL once an engine is the default: GOST private,
// public and parameter encodings (DER and PEM, PKCS#8 also encrypted), certificates and CMS
// (encrypted data too). The first input byte picks the decoder, the rest is the encoding. A GOST
// public key read from DER must write the public value it was read from. Used by engine/fuzz and
// engines/gost/fuzz.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gost-fuzz-key.h"
#include "tv/openssl_handles.h"

namespace tvfuzz {

inline openssl::BioPtr memoryBio() {
    return openssl::BioPtr(BIO_new(BIO_s_mem()));
}

inline openssl::BioPtr readBio(const uint8_t* data, size_t size) {
    return openssl::BioPtr(BIO_new_mem_buf(data, static_cast<int>(size)));
}

// Uses a decoded key the way callers do: printed, encoded again, compared, and a signature made
// or checked with it.
inline void useKey(EVP_PKEY* key, bool isPrivate) {
    if (key == nullptr) {
        return;
    }
    const openssl::BioPtr out = memoryBio();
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
        const openssl::EvpPkeyPtr again(d2i_PUBKEY(nullptr, &p, length));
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
    const openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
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

// The public value of a GOST SubjectPublicKeyInfo: the octet string its key bits hold; none
// when they hold none.
inline openssl::Asn1OctetStringPtr gostPublicValue(const unsigned char* der, long length) {
    const unsigned char* cursor = der;
    X509_PUBKEY* info = d2i_X509_PUBKEY(nullptr, &cursor, length);
    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    openssl::Asn1OctetStringPtr value{nullptr};
    if (info != nullptr &&
        X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, info) == 1) {
        value.reset(d2i_ASN1_OCTET_STRING(nullptr, &bits, bitsLength));
    }
    X509_PUBKEY_free(info);
    return value;
}

// A GOST public key read from DER writes the same public value again: a reader that takes a
// value of another length than its curve's, or a part of it, shows here.
inline void checkPublicValue(const uint8_t* der, long length, EVP_PKEY* key) {
    const int type = key != nullptr ? EVP_PKEY_get_base_id(key) : NID_undef;
    if (type != NID_id_GostR3410_2001 && type != NID_id_GostR3410_2012_256 &&
        type != NID_id_GostR3410_2012_512) {
        return;
    }
    unsigned char* written = nullptr;
    const int writtenLength = i2d_PUBKEY(key, &written);
    const openssl::Asn1OctetStringPtr read = gostPublicValue(der, length);
    const openssl::Asn1OctetStringPtr again =
        writtenLength > 0 ? gostPublicValue(written, writtenLength) : nullptr;
    OPENSSL_free(written);
    if (read && (!again || ASN1_STRING_cmp(read.get(), again.get()) != 0)) {
        std::fprintf(stderr, "a public key read is written with another public value\n");
        std::abort();
    }
}

// An encrypted PKCS#8 key opened with the password "secret", when its key comes from PBKDF2 with
// an iteration count a fuzz run can afford (the cipher's parameters are read first); else none.
inline openssl::Pkcs8PrivKeyInfoPtr decryptedPkcs8(const uint8_t* der, long length) {
    const unsigned char* p = der;
    const openssl::X509SigPtr sig(d2i_X509_SIG(nullptr, &p, length));
    const X509_ALGOR* scheme = nullptr;
    if (sig) {
        X509_SIG_get0(sig.get(), &scheme, nullptr);
    }
    if (scheme == nullptr || OBJ_obj2nid(scheme->algorithm) != NID_pbes2) {
        return openssl::Pkcs8PrivKeyInfoPtr(nullptr);
    }
    const openssl::Pbe2ParamPtr pbes2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), scheme->parameter)));
    if (!pbes2 || OBJ_obj2nid(pbes2->keyfunc->algorithm) != NID_id_pbkdf2) {
        return openssl::Pkcs8PrivKeyInfoPtr(nullptr);
    }
    const openssl::Pbkdf2ParamPtr kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbes2->keyfunc->parameter)));
    const long iterations = kdf ? ASN1_INTEGER_get(kdf->iter) : 0;
    if (iterations < 1 || iterations > 2048) {
        return openssl::Pkcs8PrivKeyInfoPtr(nullptr);
    }
    return openssl::Pkcs8PrivKeyInfoPtr(PKCS8_decrypt(sig.get(), "secret", 6));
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
        openssl::EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, length));
        useKey(key.get(), true);
    } else if (mode == 1) {
        const unsigned char* p = body;
        openssl::Pkcs8PrivKeyInfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length));
        if (!info) {
            info = decryptedPkcs8(body, length);
        }
        if (info) {
            openssl::EvpPkeyPtr key(EVP_PKCS82PKEY(info.get()));
            useKey(key.get(), true);
        }
    } else if (mode == 2) {
        const unsigned char* p = body;
        openssl::EvpPkeyPtr key(d2i_PUBKEY(nullptr, &p, length));
        checkPublicValue(body, length, key.get());
        useKey(key.get(), false);
    } else if (mode == 3) {
        for (const int type :
             {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512}) {
            const unsigned char* p = body;
            openssl::EvpPkeyPtr key(d2i_KeyParams(type, nullptr, &p, length));
            if (key) {
                const openssl::BioPtr out = memoryBio();
                EVP_PKEY_print_params(out.get(), key.get(), 0, nullptr);
                unsigned char* der = nullptr;
                const int written = i2d_KeyParams(key.get(), &der);
                OPENSSL_free(der);
                (void)written;
            }
        }
    } else {
        {
            const openssl::BioPtr in = readBio(body, length);
            openssl::EvpPkeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
            useKey(key.get(), true);
        }
        {
            const openssl::BioPtr in = readBio(body, length);
            openssl::EvpPkeyPtr key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
            useKey(key.get(), false);
        }
        {
            const openssl::BioPtr in = readBio(body, length);
            openssl::EvpPkeyPtr key(PEM_read_bio_Parameters(in.get(), nullptr));
            useKey(key.get(), false);
        }
    }
    ERR_clear_error();
}

inline void useCertificate(X509* cert) {
    if (cert == nullptr) {
        return;
    }
    const openssl::BioPtr out = memoryBio();
    X509_print(out.get(), cert);
    openssl::EvpPkeyPtr key(X509_get_pubkey(cert));
    if (key) {
        useKey(key.get(), false);
        (void)X509_verify(cert, key.get());
    }
}

inline void useCms(CMS_ContentInfo* cms, EVP_PKEY* ownKey, X509* ownCert) {
    if (cms == nullptr) {
        return;
    }
    const openssl::BioPtr printed = memoryBio();
    CMS_ContentInfo_print_ctx(printed.get(), cms, 0, nullptr);
    const int type = OBJ_obj2nid(CMS_get0_type(cms));
    const openssl::BioPtr out = memoryBio();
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
        const openssl::BioPtr content(
            BIO_push(BIO_new(BIO_f_buffer()), BIO_new_mem_buf("fuzz", 4)));
        const unsigned flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
        (void)CMS_verify(cms, nullptr, nullptr, CMS_is_detached(cms) ? content.get() : nullptr,
                         out.get(), flags);
    } else if (type == NID_pkcs7_enveloped) {
        (void)CMS_decrypt(cms, ownKey, ownCert, nullptr, out.get(), CMS_BINARY);
        (void)CMS_decrypt(cms, ownKey, nullptr, nullptr, out.get(), CMS_BINARY);
    } else if (type == NID_pkcs7_encrypted) {
        // Any key: the content cipher's parameters are read before the key is.
        static const unsigned char kKey[32] = {1};
        (void)CMS_EncryptedData_decrypt(cms, kKey, sizeof kKey, nullptr, out.get(), CMS_BINARY);
    } else if (type == NID_pkcs7_data || type == NID_pkcs7_digest) {
        (void)CMS_data(cms, out.get(), 0);
    }
}

// The fixed recipient key and certificate of the CMS decoder (gost-fuzz-key.h).
struct OwnKey {
    openssl::EvpPkeyPtr key{nullptr};
    openssl::X509Ptr cert{nullptr};
};

inline const OwnKey& ownKey() {
    static const OwnKey own = [] {
        OwnKey k;
        openssl::BioPtr keyIn(BIO_new_mem_buf(kFuzzGostKeyPem, -1));
        k.key.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
        openssl::BioPtr certIn(BIO_new_mem_buf(kFuzzGostCertPem, -1));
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
        openssl::X509Ptr cert(d2i_X509(nullptr, &p, length));
        useCertificate(cert.get());
    } else if (mode == 1) {
        const openssl::BioPtr in = readBio(body, length);
        openssl::X509Ptr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
        useCertificate(cert.get());
    } else if (mode == 2) {
        const openssl::BioPtr in = readBio(body, length);
        openssl::CmsContentInfoPtr cms(d2i_CMS_bio(in.get(), nullptr));
        useCms(cms.get(), own.key.get(), own.cert.get());
    } else {
        const openssl::BioPtr in = readBio(body, length);
        openssl::CmsContentInfoPtr cms(PEM_read_bio_CMS(in.get(), nullptr, nullptr, nullptr));
        useCms(cms.get(), own.key.get(), own.cert.get());
    }
    ERR_clear_error();
}

}  // namespace tvfuzz
