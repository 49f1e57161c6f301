/*
 * Carries out the RSA mechanisms on key objects given as attribute sets: key generation, import
 * completion, signing and verifying, and encryption and decryption. Each operation first rebuilds
 * an OpenSSL RSA key from the attributes with toRsa, which uses the software method from
 * ossl::newRsa. It then branches on the mechanism: raw CKM_RSA_X_509, PKCS#1 v1.5, PSS (with or
 * without hashing the data first), PKCS#1 v1.5 with a hash, and OAEP. Padding is applied here and
 * the raw RSA operation is done separately, so each error maps to its own PKCS#11 code.
 */
#include "rsa_family.h"

#include <openssl/rsa.h>

#include <limits>
#include <utility>

#include "ck_error.h"
#include "tv/secure_bytes.h"

namespace softtoken {
namespace rsa_family {

namespace {

// Only the combined hash-and-sign mechanisms return a digest. Plain CKM_RSA_PKCS_PSS returns
// nullptr, which callers take to mean the data is already a hash.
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

size_t modulusBytes(const RSA* rsa) {
    return static_cast<size_t>(RSA_size(rsa));
}

// The salt length of a PSS mechanism; a length beyond int would be cut, or turn into one of
// OpenSSL's negative special values.
int pssSaltLength(const Mechanism& m) {
    require(m.saltLen <= static_cast<CK_ULONG>(std::numeric_limits<int>::max()),
            CKR_MECHANISM_PARAM_INVALID);
    return static_cast<int>(m.saltLen);
}

// The hash and MGF1 digests of a PSS mechanism, checked against the hash a combined mechanism
// applies itself.
std::pair<const EVP_MD*, const EVP_MD*> pssDigests(const Mechanism& m) {
    const EVP_MD* md = ossl::mdOfMechanism(m.hashAlg);
    const EVP_MD* mgf = ossl::mdOfMgf(m.mgf);
    require(md != nullptr && mgf != nullptr, CKR_MECHANISM_PARAM_INVALID);
    const EVP_MD* hashMd = hashOfSignMechanism(m.type);
    // A combined mechanism's own hash must match the parameter's hashAlg; e.g.
    // CKM_SHA256_RSA_PKCS_PSS with hashAlg CKM_SHA_1 is refused. Plain PSS accepts any supported
    // hashAlg.
    require(hashMd == nullptr || EVP_MD_get_type(hashMd) == EVP_MD_get_type(md),
            CKR_MECHANISM_PARAM_INVALID);
    return {md, mgf};
}

// What a PSS mechanism signs: the data's hash for a combined mechanism, else the data itself,
// which must have the hash's length.
Bytes pssHash(const Mechanism& m, const EVP_MD* md, const Bytes& data) {
    const EVP_MD* hashMd = hashOfSignMechanism(m.type);
    const Bytes hash = hashMd != nullptr ? ossl::digest(hashMd, data) : data;
    // For plain PSS with SHA-256 the data must therefore be exactly 32 bytes.
    require(hash.size() == static_cast<size_t>(EVP_MD_get_size(md)), CKR_DATA_LEN_RANGE);
    return hash;
}

// The raw private operation over exactly modLen bytes.
Bytes privateRaw(RSA* rsa, const Bytes& block) {
    Bytes out(modulusBytes(rsa));
    // With RSA_NO_PADDING the input must be as long as the modulus; callers build such blocks.
    // OpenSSL's refusal, for example of a value not below the modulus, becomes CKR_DATA_INVALID.
    const int len = RSA_private_encrypt(static_cast<int>(block.size()), block.data(), out.data(),
                                        rsa, RSA_NO_PADDING);
    require(len > 0, CKR_DATA_INVALID);
    out.resize(static_cast<size_t>(len));
    return out;
}

// The raw public operation, or nothing when the value is out of range.
bool publicRaw(RSA* rsa, const Bytes& block, Bytes& out) {
    out.assign(modulusBytes(rsa), 0);
    const int len = RSA_public_encrypt(static_cast<int>(block.size()), block.data(), out.data(),
                                       rsa, RSA_NO_PADDING);
    // Failure is reported as false rather than a throw, so verify can answer "no match" for a bad
    // signature.
    if (len <= 0) {
        return false;
    }
    out.resize(static_cast<size_t>(len));
    return true;
}

// data left-padded with zero bytes to the modulus length (CKM_RSA_X_509).
Bytes x509Block(const Bytes& data, size_t modLen) {
    require(data.size() <= modLen, CKR_DATA_LEN_RANGE);
    // For example, 3 data bytes and a 256-byte modulus give 253 zero bytes followed by the data.
    Bytes padded(modLen - data.size(), 0);
    padded.insert(padded.end(), data.begin(), data.end());
    return padded;
}

// The digest names of an OAEP mechanism.
std::pair<const EVP_MD*, const EVP_MD*> oaepDigests(const Mechanism& m) {
    const EVP_MD* md = ossl::mdOfMechanism(m.hashAlg);
    const EVP_MD* mgf = ossl::mdOfMgf(m.mgf);
    require(md != nullptr && mgf != nullptr, CKR_MECHANISM_PARAM_INVALID);
    return {md, mgf};
}

BIGNUM* dupOrNull(const openssl::SecretBignumPtr& bn) {
    // RSA_set0_key takes over the pointers it is given, so it gets fresh copies; d is null for a
    // public key.
    return bn != nullptr ? BN_dup(bn.get()) : nullptr;
}

}  // namespace

bool handlesSign(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || isPss(type) ||
           hashOfSignMechanism(type) != nullptr;
}

bool handlesCipher(CK_MECHANISM_TYPE type) {
    return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || type == CKM_RSA_PKCS_OAEP;
}

void checkParameter(const Mechanism& m) {
    if (isPss(m.type)) {
        // These calls are made only for the errors they throw; their results are not used.
        pssDigests(m);
        pssSaltLength(m);
    } else if (m.type == CKM_RSA_PKCS_OAEP) {
        oaepDigests(m);
    } else {
        // PKCS#1 v1.5 and raw RSA, plain or with hashing, take none.
        require(m.param.empty(), CKR_MECHANISM_PARAM_INVALID);
    }
}

void generate(CK_ULONG bits, const Bytes& publicExponent, Attributes& pub, Attributes& priv) {
    // Only moduli from 1024 to 4096 bits are generated.
    require(bits >= 1024 && bits <= 4096, CKR_KEY_SIZE_RANGE);
    // An empty CKA_PUBLIC_EXPONENT means 65537 (RSA_F4).
    openssl::SecretBignumPtr e = publicExponent.empty() ? nullptr : ossl::bnFrom(publicExponent);
    if (e == nullptr) {
        e.reset(BN_new());
        require(e != nullptr && BN_set_word(e.get(), RSA_F4) == 1, CKR_HOST_MEMORY);
    }
    // The exponent must be odd and at least 2 bits long, so 3 passes but 1 is refused.
    require(BN_is_odd(e.get()) && BN_num_bits(e.get()) >= 2, CKR_ATTRIBUTE_VALUE_INVALID);
    const openssl::RsaPtr rsa = ossl::newRsa();
    ossl::check(RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr));
    setKeyAttributes(rsa.get(), pub, priv);
    // Only the public object gets CKA_MODULUS_BITS.
    pub.setUlong(CKA_MODULUS_BITS, bits);
}

void setKeyAttributes(const RSA* rsa, Attributes& pub, Attributes& priv) {
    require(rsa != nullptr, CKR_KEY_TYPE_INCONSISTENT);
    const Bytes n = ossl::bnBytes(RSA_get0_n(rsa));
    const Bytes e = ossl::bnBytes(RSA_get0_e(rsa));
    pub.set(CKA_MODULUS, n);
    pub.set(CKA_PUBLIC_EXPONENT, e);
    priv.set(CKA_MODULUS, n);
    priv.set(CKA_PUBLIC_EXPONENT, e);
    // The private object stores d and all five CRT values; if OpenSSL lacks any of them the key is
    // refused.
    const std::pair<CK_ATTRIBUTE_TYPE, const BIGNUM*> parts[] = {
        {CKA_PRIVATE_EXPONENT, RSA_get0_d(rsa)}, {CKA_PRIME_1, RSA_get0_p(rsa)},
        {CKA_PRIME_2, RSA_get0_q(rsa)},          {CKA_EXPONENT_1, RSA_get0_dmp1(rsa)},
        {CKA_EXPONENT_2, RSA_get0_dmq1(rsa)},    {CKA_COEFFICIENT, RSA_get0_iqmp(rsa)}};
    for (const auto& part : parts) {
        require(part.second != nullptr, CKR_KEY_TYPE_INCONSISTENT);
        priv.set(part.first, ossl::bnBytes(part.second));
    }
}

openssl::RsaPtr toRsa(const Attributes& key) {
    // The object class decides whether d is read; for a public key only n and e go into the RSA
    // structure.
    const bool isPrivate = key.getUlong(CKA_CLASS) == CKO_PRIVATE_KEY;
    openssl::RsaPtr rsa = ossl::newRsa();
    const openssl::SecretBignumPtr n = ossl::bnFrom(key.get(CKA_MODULUS));
    const openssl::SecretBignumPtr e = ossl::bnFrom(key.get(CKA_PUBLIC_EXPONENT));
    // An empty value decodes to zero with BN_bin2bn, so a blank modulus or exponent is also
    // refused here.
    require(!BN_is_zero(n.get()) && !BN_is_zero(e.get()), CKR_KEY_HANDLE_INVALID);
    openssl::SecretBignumPtr d;
    if (isPrivate) {
        d = ossl::bnFrom(key.get(CKA_PRIVATE_EXPONENT));
        require(!BN_is_zero(d.get()), CKR_KEY_HANDLE_INVALID);
    }
    BIGNUM* nOwned = BN_dup(n.get());
    BIGNUM* eOwned = BN_dup(e.get());
    BIGNUM* dOwned = dupOrNull(d);
    // If RSA_set0_key fails it does not take the copies, so they are freed here, and d is wiped as
    // it is freed.
    if (RSA_set0_key(rsa.get(), nOwned, eOwned, dOwned) != 1) {
        BN_free(nOwned);
        BN_free(eOwned);
        BN_clear_free(dOwned);
        throw CkError(CKR_HOST_MEMORY);
    }
    // The CRT values are used only when all five are present; otherwise OpenSSL works from n, e
    // and d alone.
    if (isPrivate && key.has(CKA_PRIME_1) && key.has(CKA_PRIME_2) && key.has(CKA_EXPONENT_1) &&
        key.has(CKA_EXPONENT_2) && key.has(CKA_COEFFICIENT)) {
        openssl::SecretBignumPtr p = ossl::bnFrom(key.get(CKA_PRIME_1));
        openssl::SecretBignumPtr q = ossl::bnFrom(key.get(CKA_PRIME_2));
        openssl::SecretBignumPtr dp = ossl::bnFrom(key.get(CKA_EXPONENT_1));
        openssl::SecretBignumPtr dq = ossl::bnFrom(key.get(CKA_EXPONENT_2));
        openssl::SecretBignumPtr qinv = ossl::bnFrom(key.get(CKA_COEFFICIENT));
        // Each release follows a successful set0 call, which has taken ownership; on failure the
        // smart pointers still free the values.
        require(RSA_set0_factors(rsa.get(), p.get(), q.get()) == 1, CKR_KEY_HANDLE_INVALID);
        p.release();
        q.release();
        require(RSA_set0_crt_params(rsa.get(), dp.get(), dq.get(), qinv.get()) == 1,
                CKR_KEY_HANDLE_INVALID);
        dp.release();
        dq.release();
        qinv.release();
    }
    return rsa;
}

void completeImported(Attributes& priv) {
    // Builds the key only for the checks in toRsa, such as a zero modulus or private exponent; the
    // result is discarded.
    toRsa(priv);
}

void completeImportedPublic(Attributes& pub) {
    const openssl::RsaPtr rsa = toRsa(pub);
    const CK_ULONG bits = static_cast<CK_ULONG>(RSA_bits(rsa.get()));
    // A CKA_MODULUS_BITS in the template must match the modulus, e.g. 1024 given for a 2048-bit
    // modulus is refused. If it is absent it is filled in.
    require(pub.getUlongOr(CKA_MODULUS_BITS, bits) == bits, CKR_TEMPLATE_INCONSISTENT);
    pub.setUlong(CKA_MODULUS_BITS, bits);
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const openssl::RsaPtr rsa = toRsa(key);
    const size_t modLen = modulusBytes(rsa.get());
    if (m.type == CKM_RSA_X_509) {
        return privateRaw(rsa.get(), x509Block(data, modLen));
    }
    Bytes out(modLen);
    if (m.type == CKM_RSA_PKCS) {
        // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte modulus can sign at most 245
        // bytes of data.
        require(data.size() + 11 <= modLen, CKR_DATA_LEN_RANGE);
        const int len = RSA_private_encrypt(static_cast<int>(data.size()), data.data(), out.data(),
                                            rsa.get(), RSA_PKCS1_PADDING);
        require(len > 0, CKR_DATA_INVALID);
        out.resize(static_cast<size_t>(len));
        return out;
    }
    if (isPss(m.type)) {
        const auto [md, mgf] = pssDigests(m);
        const int saltLength = pssSaltLength(m);
        const Bytes hash = pssHash(m, md, data);
        // The PSS-encoded block has the modulus length, ready for the raw private operation.
        Bytes block(modLen);
        ossl::check(RSA_padding_add_PKCS1_PSS_mgf1(rsa.get(), block.data(), hash.data(), md, mgf,
                                                   saltLength),
                    CKR_DATA_INVALID);
        return privateRaw(rsa.get(), block);
    }
    // Every remaining mechanism is a hash with PKCS#1 v1.5; RSA_sign wraps the digest in its
    // DigestInfo before padding.
    const EVP_MD* hashMd = hashOfSignMechanism(m.type);
    require(hashMd != nullptr, CKR_MECHANISM_INVALID);
    const Bytes hash = ossl::digest(hashMd, data);
    unsigned int len = 0;
    ossl::check(RSA_sign(EVP_MD_get_type(hashMd), hash.data(),
                         static_cast<unsigned int>(hash.size()), out.data(), &len, rsa.get()),
                CKR_DATA_INVALID);
    out.resize(len);
    return out;
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    const openssl::RsaPtr rsa = toRsa(key);
    const size_t modLen = modulusBytes(rsa.get());
    // A signature of the wrong length is an error, not a false result.
    require(signature.size() == modLen, CKR_SIGNATURE_LEN_RANGE);
    if (m.type == CKM_RSA_X_509) {
        const Bytes expected = x509Block(data, modLen);
        Bytes recovered;
        // Checks by recovering the padded value and comparing it with data zero-padded the same
        // way.
        return publicRaw(rsa.get(), signature, recovered) && recovered == expected;
    }
    if (m.type == CKM_RSA_PKCS) {
        require(data.size() + 11 <= modLen, CKR_DATA_LEN_RANGE);
        Bytes recovered(modLen);
        const int len = RSA_public_decrypt(static_cast<int>(signature.size()), signature.data(),
                                           recovered.data(), rsa.get(), RSA_PKCS1_PADDING);
        // Compares the recovered payload with the data byte for byte.
        return len > 0 && Bytes(recovered.begin(), recovered.begin() + len) == data;
    }
    if (isPss(m.type)) {
        const auto [md, mgf] = pssDigests(m);
        const int saltLength = pssSaltLength(m);
        const Bytes hash = pssHash(m, md, data);
        Bytes block;
        // The raw public operation recovers the encoded block, which the PSS check then tests
        // against the hash.
        return publicRaw(rsa.get(), signature, block) &&
               RSA_verify_PKCS1_PSS_mgf1(rsa.get(), hash.data(), md, mgf, block.data(),
                                         saltLength) == 1;
    }
    const EVP_MD* hashMd = hashOfSignMechanism(m.type);
    require(hashMd != nullptr, CKR_MECHANISM_INVALID);
    const Bytes hash = ossl::digest(hashMd, data);
    return RSA_verify(EVP_MD_get_type(hashMd), hash.data(), static_cast<unsigned int>(hash.size()),
                      signature.data(), static_cast<unsigned int>(signature.size()),
                      rsa.get()) == 1;
}

Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    require(handlesCipher(m.type), CKR_MECHANISM_INVALID);
    const openssl::RsaPtr rsa = toRsa(key);
    const size_t modLen = modulusBytes(rsa.get());
    Bytes block;
    if (m.type == CKM_RSA_X_509) {
        block = x509Block(data, modLen);
    } else if (m.type == CKM_RSA_PKCS) {
        require(data.size() + 11 <= modLen, CKR_DATA_LEN_RANGE);
        Bytes out(modLen);
        const int len = RSA_public_encrypt(static_cast<int>(data.size()), data.data(), out.data(),
                                           rsa.get(), RSA_PKCS1_PADDING);
        require(len > 0, CKR_DATA_LEN_RANGE);
        out.resize(static_cast<size_t>(len));
        return out;
    } else {
        // For OAEP the data is padded into a modulus-length block with the mechanism's label; data
        // too long for the block gives CKR_DATA_LEN_RANGE.
        const auto [md, mgf] = oaepDigests(m);
        block.assign(modLen, 0);
        ossl::check(
            RSA_padding_add_PKCS1_OAEP_mgf1(block.data(), static_cast<int>(modLen), data.data(),
                                            static_cast<int>(data.size()), m.label.data(),
                                            static_cast<int>(m.label.size()), md, mgf),
            CKR_DATA_LEN_RANGE);
    }
    Bytes out;
    require(publicRaw(rsa.get(), block, out), CKR_DATA_LEN_RANGE);
    return out;
}

Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    require(handlesCipher(m.type), CKR_MECHANISM_INVALID);
    std::pair<const EVP_MD*, const EVP_MD*> oaep{nullptr, nullptr};
    // The OAEP parameters are checked before the key is built, so bad parameters are reported
    // before any key error.
    if (m.type == CKM_RSA_PKCS_OAEP) {
        oaep = oaepDigests(m);
    }
    const openssl::RsaPtr rsa = toRsa(key);
    const size_t modLen = modulusBytes(rsa.get());
    // The ciphertext must be exactly as long as the modulus.
    require(data.size() == modLen, CKR_ENCRYPTED_DATA_LEN_RANGE);
    Bytes out(modLen);
    if (m.type == CKM_RSA_PKCS) {
        const int len = RSA_private_decrypt(static_cast<int>(data.size()), data.data(), out.data(),
                                            rsa.get(), RSA_PKCS1_PADDING);
        // Zero is accepted here because a PKCS#1 v1.5 message may be empty.
        require(len >= 0, CKR_ENCRYPTED_DATA_INVALID);
        out.resize(static_cast<size_t>(len));
        return out;
    }
    // CKM_RSA_X_509 and OAEP both start with the raw private operation; for X.509 its output is
    // the result.
    const int len = RSA_private_decrypt(static_cast<int>(data.size()), data.data(), out.data(),
                                        rsa.get(), RSA_NO_PADDING);
    require(len > 0, CKR_ENCRYPTED_DATA_INVALID);
    out.resize(static_cast<size_t>(len));
    if (m.type == CKM_RSA_X_509) {
        return out;
    }
    // The raw result keeps the encoded message's leading zero byte, as the check expects.
    tv::SecureBytes message(modLen);
    const int plain = RSA_padding_check_PKCS1_OAEP_mgf1(
        message.data(), static_cast<int>(modLen), out.data(), static_cast<int>(out.size()),
        static_cast<int>(modLen), m.label.data(), static_cast<int>(m.label.size()), oaep.first,
        oaep.second);
    // The raw block is wiped before the check result is judged, so it is wiped when the check
    // fails too.
    OPENSSL_cleanse(out.data(), out.size());
    require(plain >= 0, CKR_ENCRYPTED_DATA_INVALID);
    return Bytes(message.begin(), message.begin() + plain);
}

}  // namespace rsa_family
}  // namespace softtoken
