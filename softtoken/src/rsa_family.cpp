#include "rsa_family.h"

#include <limits>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "ck_error.h"

namespace softtoken {
namespace rsa_family {

namespace {

const EVP_MD* hashOfSignMechanism(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_SHA1_RSA_PKCS:
        case CKM_SHA1_RSA_PKCS_PSS:
            return EVP_sha1();
        case CKM_SHA224_RSA_PKCS:
        case CKM_SHA224_RSA_PKCS_PSS:
            return EVP_sha224();
        case CKM_SHA256_RSA_PKCS:
        case CKM_SHA256_RSA_PKCS_PSS:
            return EVP_sha256();
        case CKM_SHA384_RSA_PKCS:
        case CKM_SHA384_RSA_PKCS_PSS:
            return EVP_sha384();
        case CKM_SHA512_RSA_PKCS:
        case CKM_SHA512_RSA_PKCS_PSS:
            return EVP_sha512();
        default:
            return nullptr;
    }
}

bool isPss(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS_PSS || type == CKM_SHA1_RSA_PKCS_PSS ||
           type == CKM_SHA224_RSA_PKCS_PSS || type == CKM_SHA256_RSA_PKCS_PSS ||
           type == CKM_SHA384_RSA_PKCS_PSS || type == CKM_SHA512_RSA_PKCS_PSS;
}

size_t modulusBytes(const EVP_PKEY* key) {
    return static_cast<size_t>(EVP_PKEY_get_size(key));
}

// Sets up ctx for the mechanism; returns the data to feed the raw RSA operation.
Bytes prepareSign(const Mechanism& m, EVP_PKEY_CTX* ctx, const Bytes& data, size_t modLen) {
    const EVP_MD* hashMd = hashOfSignMechanism(m.type);
    if (m.type == CKM_RSA_X_509) {
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING));
        require(data.size() <= modLen, CKR_DATA_LEN_RANGE);
        Bytes padded(modLen - data.size(), 0);
        padded.insert(padded.end(), data.begin(), data.end());
        return padded;
    }
    if (m.type == CKM_RSA_PKCS) {
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
        require(data.size() + 11 <= modLen, CKR_DATA_LEN_RANGE);
        return data;
    }
    if (isPss(m.type)) {
        const EVP_MD* md = ossl::mdOfMechanism(m.hashAlg);
        const EVP_MD* mgf = ossl::mdOfMgf(m.mgf);
        require(md != nullptr && mgf != nullptr, CKR_MECHANISM_PARAM_INVALID);
        require(hashMd == nullptr || EVP_MD_get_type(hashMd) == EVP_MD_get_type(md),
                CKR_MECHANISM_PARAM_INVALID);
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING));
        ossl::check(EVP_PKEY_CTX_set_signature_md(ctx, md));
        ossl::check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf));
        // A length beyond int would be cut, or turn into one of OpenSSL's negative special values.
        require(m.saltLen <= static_cast<CK_ULONG>(std::numeric_limits<int>::max()),
                CKR_MECHANISM_PARAM_INVALID);
        ossl::check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(m.saltLen)),
                    CKR_MECHANISM_PARAM_INVALID);
        const Bytes hash = hashMd != nullptr ? ossl::digest(hashMd, data) : data;
        require(hash.size() == static_cast<size_t>(EVP_MD_get_size(md)), CKR_DATA_LEN_RANGE);
        return hash;
    }
    require(hashMd != nullptr, CKR_MECHANISM_INVALID);
    ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    ossl::check(EVP_PKEY_CTX_set_signature_md(ctx, hashMd));
    return ossl::digest(hashMd, data);
}

void prepareCipher(const Mechanism& m, EVP_PKEY_CTX* ctx) {
    if (m.type == CKM_RSA_PKCS) {
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING));
    } else if (m.type == CKM_RSA_X_509) {
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING));
    } else if (m.type == CKM_RSA_PKCS_OAEP) {
        const EVP_MD* md = ossl::mdOfMechanism(m.hashAlg);
        const EVP_MD* mgf = ossl::mdOfMgf(m.mgf);
        require(md != nullptr && mgf != nullptr, CKR_MECHANISM_PARAM_INVALID);
        ossl::check(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING));
        ossl::check(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md));
        ossl::check(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf));
        if (!m.label.empty()) {
            auto* copy =
                static_cast<unsigned char*>(OPENSSL_memdup(m.label.data(), m.label.size()));
            require(copy != nullptr, CKR_HOST_MEMORY);
            if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(m.label.size())) <=
                0) {
                OPENSSL_free(copy);
                throw CkError(CKR_FUNCTION_FAILED);
            }
        }
    } else {
        throw CkError(CKR_MECHANISM_INVALID);
    }
}

}  // namespace

bool handlesSign(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || isPss(type) ||
           hashOfSignMechanism(type) != nullptr;
}

bool handlesCipher(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || type == CKM_RSA_PKCS_OAEP;
}

void generate(CK_ULONG bits, const Bytes& publicExponent, Attributes& pub, Attributes& priv) {
    require(bits >= 1024 && bits <= 4096, CKR_KEY_SIZE_RANGE);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    ossl::check(EVP_PKEY_keygen_init(ctx.get()));
    ossl::check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)));
    if (!publicExponent.empty()) {
        openssl::SecretBignumPtr e = ossl::bnFrom(publicExponent);
        require(BN_is_odd(e.get()) && BN_num_bits(e.get()) >= 2, CKR_ATTRIBUTE_VALUE_INVALID);
        ossl::check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()));
    }
    EVP_PKEY* raw = nullptr;
    ossl::check(EVP_PKEY_keygen(ctx.get(), &raw));
    const openssl::EvpPkeyPtr key(raw);
    setKeyAttributes(key.get(), pub, priv);
    pub.setUlong(CKA_MODULUS_BITS, bits);
}

void setKeyAttributes(const EVP_PKEY* key, Attributes& pub, Attributes& priv) {
    const Bytes n = ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_N);
    const Bytes e = ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_E);
    pub.set(CKA_MODULUS, n);
    pub.set(CKA_PUBLIC_EXPONENT, e);
    priv.set(CKA_MODULUS, n);
    priv.set(CKA_PUBLIC_EXPONENT, e);
    priv.set(CKA_PRIVATE_EXPONENT, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_D));
    priv.set(CKA_PRIME_1, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1));
    priv.set(CKA_PRIME_2, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2));
    priv.set(CKA_EXPONENT_1, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    priv.set(CKA_EXPONENT_2, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    priv.set(CKA_COEFFICIENT, ossl::pkeyBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
}

openssl::EvpPkeyPtr toPkey(const Attributes& key) {
    const bool isPrivate = key.getUlong(CKA_CLASS) == CKO_PRIVATE_KEY;
    openssl::OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    require(bld != nullptr, CKR_HOST_MEMORY);
    std::vector<openssl::SecretBignumPtr> keep;
    auto push = [&](const char* name, CK_ATTRIBUTE_TYPE type) {
        keep.push_back(ossl::bnFrom(key.get(type)));
        ossl::check(OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()));
    };
    push(OSSL_PKEY_PARAM_RSA_N, CKA_MODULUS);
    push(OSSL_PKEY_PARAM_RSA_E, CKA_PUBLIC_EXPONENT);
    if (isPrivate) {
        push(OSSL_PKEY_PARAM_RSA_D, CKA_PRIVATE_EXPONENT);
        if (key.has(CKA_PRIME_1) && key.has(CKA_PRIME_2) && key.has(CKA_EXPONENT_1) &&
            key.has(CKA_EXPONENT_2) && key.has(CKA_COEFFICIENT)) {
            push(OSSL_PKEY_PARAM_RSA_FACTOR1, CKA_PRIME_1);
            push(OSSL_PKEY_PARAM_RSA_FACTOR2, CKA_PRIME_2);
            push(OSSL_PKEY_PARAM_RSA_EXPONENT1, CKA_EXPONENT_1);
            push(OSSL_PKEY_PARAM_RSA_EXPONENT2, CKA_EXPONENT_2);
            push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CKA_COEFFICIENT);
        }
    }
    return ossl::pkeyFromParams("RSA", bld.get(), isPrivate);
}

void completeImported(Attributes& priv) {
    const openssl::EvpPkeyPtr key = toPkey(priv);
    priv.setIfAbsent(CKA_PUBLIC_EXPONENT, ossl::pkeyBn(key.get(), OSSL_PKEY_PARAM_RSA_E));
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    const size_t modLen = modulusBytes(pkey.get());
    if (m.type == CKM_RSA_X_509) {
        // Raw RSA is the private-key "decryption" primitive.
        ossl::check(EVP_PKEY_decrypt_init(ctx.get()));
        const Bytes input = prepareSign(m, ctx.get(), data, modLen);
        Bytes out(modLen);
        size_t len = out.size();
        ossl::check(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, input.data(), input.size()),
                    CKR_DATA_INVALID);
        out.resize(len);
        return out;
    }
    ossl::check(EVP_PKEY_sign_init(ctx.get()));
    const Bytes input = prepareSign(m, ctx.get(), data, modLen);
    Bytes out(modLen);
    size_t len = out.size();
    ossl::check(EVP_PKEY_sign(ctx.get(), out.data(), &len, input.data(), input.size()),
                CKR_DATA_INVALID);
    out.resize(len);
    return out;
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    const size_t modLen = modulusBytes(pkey.get());
    require(signature.size() == modLen, CKR_SIGNATURE_LEN_RANGE);
    if (m.type == CKM_RSA_X_509) {
        ossl::check(EVP_PKEY_encrypt_init(ctx.get()));
        const Bytes expected = prepareSign(m, ctx.get(), data, modLen);
        Bytes out(modLen);
        size_t len = out.size();
        if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, signature.data(), signature.size()) <=
            0) {
            return false;
        }
        out.resize(len);
        return out == expected;
    }
    ossl::check(EVP_PKEY_verify_init(ctx.get()));
    const Bytes input = prepareSign(m, ctx.get(), data, modLen);
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), input.data(),
                           input.size()) == 1;
}

Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    ossl::check(EVP_PKEY_encrypt_init(ctx.get()));
    prepareCipher(m, ctx.get());
    const size_t modLen = modulusBytes(pkey.get());
    Bytes input = data;
    if (m.type == CKM_RSA_X_509) {
        require(data.size() <= modLen, CKR_DATA_LEN_RANGE);
        input.insert(input.begin(), modLen - data.size(), 0);
    }
    Bytes out(modLen);
    size_t len = out.size();
    ossl::check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, input.data(), input.size()),
                CKR_DATA_LEN_RANGE);
    out.resize(len);
    return out;
}

Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::EvpPkeyPtr pkey = toPkey(key);
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    require(ctx != nullptr, CKR_HOST_MEMORY);
    ossl::check(EVP_PKEY_decrypt_init(ctx.get()));
    prepareCipher(m, ctx.get());
    const size_t modLen = modulusBytes(pkey.get());
    require(data.size() == modLen, CKR_ENCRYPTED_DATA_LEN_RANGE);
    Bytes out(modLen);
    size_t len = out.size();
    ossl::check(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, data.data(), data.size()),
                CKR_ENCRYPTED_DATA_INVALID);
    out.resize(len);
    return out;
}

}  // namespace rsa_family
}  // namespace softtoken
