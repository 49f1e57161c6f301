// QuorvexCore: a bare signature of a hash by a token key (GOST on the token, RSA PKCS#1 v1.5 with
// DigestInfo on the token); used by the journal and the raw-signing operation.
#include <boost/throw_exception.hpp>

#include "CryptoBase.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "QuorvexCore.h"

QuorvexCore::Bytes QuorvexCore::signHash(
    PrivateKeyBase* key, const Bytes& hash,
    const boost::optional<Pkcs11DeviceBase::HashAlgorithm>& hashAlgorithm) {
    // The key's OpenSSL type picks the branch: RSA keys sign through the token's RSA call, and the
    // three GOST key types through the GOST call; any other type is refused below.
    const Libp11Wrapper* libp11 = m_crypto->libp11();
    const int keyType = EVP_PKEY_get_id(key->getEvpPkey());
    if (keyType == EVP_PKEY_RSA) {
        // The RSA branch has no default digest, so the caller must name the hash algorithm;
        // without one the call fails with BadParamsException.
        if (!hashAlgorithm) {
            BOOST_THROW_EXCEPTION(BadParamsException());
        }
        const int size = libp11->PKCS11_get_key_size(key->pkcs11Key());
        // The buffer is as long as the size the token reports for the key; a size of zero or below
        // leaves it empty.
        Bytes signature(size > 0 ? static_cast<size_t>(size) : 0, 0);
        unsigned int length = static_cast<unsigned int>(signature.size());
        const int digestNid = opensslHashAlgorithmByKeyType(keyType, *hashAlgorithm);
        // PKCS11_rsa_sign gets the digest's NID with the bare hash, and a return of 0 is its
        // failure.
        if (libp11->PKCS11_rsa_sign(digestNid, hash.data(), hash.size(), signature.data(), &length,
                                    key->pkcs11Key()) == 0) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        return signature;
    }

    Pkcs11DeviceBase::HashAlgorithm keyHash;
    size_t size = 0;
    // Each GOST key type fixes its default hash and its signature length: 64 bytes for 2001 and
    // 2012-256, and 128 bytes for 2012-512.
    switch (keyType) {
        case NID_id_GostR3410_2001:
            keyHash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
            size = 64;
            break;
        case NID_id_GostR3410_2012_256:
            keyHash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
            size = 64;
            break;
        case NID_id_GostR3410_2012_512:
            keyHash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
            size = 128;
            break;
        default:
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    // The hash must be half the signature's length: for example, a 2012-512 key takes a 64-byte
    // hash and a 2001 key a 32-byte one.
    if (hash.size() != size / 2) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong data size"));
    }
    Bytes signature(size, 0);
    size_t length = signature.size();
    // A hash algorithm given by the caller overrides the key's default through value_or, and only
    // -1 counts as failure.
    if (libp11->PKCS11_gost_sign(hash.data(), hash.size(), signature.data(), &length,
                                 key->pkcs11Key(), hashAlgorithm.value_or(keyHash)) == -1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return signature;
}
