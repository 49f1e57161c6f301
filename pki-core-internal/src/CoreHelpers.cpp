// The core's shared conversion tables.
#include "CoreHelpers.h"

#include <openssl/obj_mac.h>

#include <boost/throw_exception.hpp>

#include <set>

#include "CryptoBase.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "PrivateKeyBase.h"

namespace {

// Turns the core's numeric parameters into checked enum values and maps those enums onto OpenSSL
// digests, ciphers and public-key algorithms. The from-int functions accept only listed values and
// throw BadParamsException for any other, so their casts never yield an unlisted enum.
// opensslHashAlgorithmByKeyType narrows the allowed digests per key type before the general digest
// mapping. The four key-type constants are shared by that table and by
// getPublicKeyAlgorithmFromKey.
constexpr int kKeyGost2001 = NID_id_GostR3410_2001;          // 811
constexpr int kKeyGost2012_256 = NID_id_GostR3410_2012_256;  // 979
constexpr int kKeyGost2012_512 = NID_id_GostR3410_2012_512;  // 980
constexpr int kKeyRsa = EVP_PKEY_RSA;                        // 6

// Marked noreturn so the hash functions need no return after calling it; both hash checks share
// its message.
[[noreturn]] void wrongHash() {
    BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong hash algorithm"));
}

}  // namespace

// For example, HASH_TYPE_SHA256 passes through unchanged, while any other number throws "Wrong
// hash algorithm" via wrongHash.
Pkcs11DeviceBase::HashAlgorithm hashTypeFromInt(int value) {
    switch (value) {
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
        case Pkcs11DeviceBase::HASH_TYPE_MD5:
        case Pkcs11DeviceBase::HASH_TYPE_SHA1:
        case Pkcs11DeviceBase::HASH_TYPE_SHA256:
        case Pkcs11DeviceBase::HASH_TYPE_SHA384:
        case Pkcs11DeviceBase::HASH_TYPE_SHA512:
            return static_cast<Pkcs11DeviceBase::HashAlgorithm>(value);
        default:
            wrongHash();
    }
}

Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value) {
    switch (value) {
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128:
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192:
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256:
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_GOST28147:
            return static_cast<Pkcs11DeviceBase::CipherAlgorithm>(value);
        default:
            BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong cipher algorithm"));
    }
}

// Accepts only the three DataFormat values; anything else throws BadParamsException with no
// comment.
DataFormat dataFormatFromNumber(unsigned long number) {
    switch (number) {
        case DATA_FORMAT_PLAIN:
        case DATA_FORMAT_BASE64:
        case DATA_FORMAT_HASH:
            return static_cast<DataFormat>(number);
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

// A value outside the eight listed members throws FunctionFailedException rather than
// BadParamsException.
int opensslHashAlgorithm(Pkcs11DeviceBase::HashAlgorithm hash) {
    switch (hash) {
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
            return NID_id_GostR3411_94;
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
            return NID_id_GostR3411_2012_256;
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
            return NID_id_GostR3411_2012_512;
        case Pkcs11DeviceBase::HASH_TYPE_MD5:
            return NID_md5;
        case Pkcs11DeviceBase::HASH_TYPE_SHA1:
            return NID_sha1;
        case Pkcs11DeviceBase::HASH_TYPE_SHA256:
            return NID_sha256;
        case Pkcs11DeviceBase::HASH_TYPE_SHA384:
            return NID_sha384;
        case Pkcs11DeviceBase::HASH_TYPE_SHA512:
            return NID_sha512;
        default:
            BOOST_THROW_EXCEPTION(FunctionFailedException());
    }
}

int opensslHashAlgorithmByKeyType(int keyType, Pkcs11DeviceBase::HashAlgorithm hash) {
    using Hash = Pkcs11DeviceBase::HashAlgorithm;
    // Each GOST key allows exactly its one matching digest, and RSA allows five. For example, a
    // 2012-256 key with SHA-256 throws "Wrong hash algorithm", and a key type absent from the map
    // throws "Wrong key type".
    static const std::map<int, std::set<Hash>> allowed = {
        {kKeyGost2001, {Pkcs11DeviceBase::HASH_TYPE_GOST3411_94}},
        {kKeyGost2012_256, {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256}},
        {kKeyGost2012_512, {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512}},
        {kKeyRsa,
         {Pkcs11DeviceBase::HASH_TYPE_MD5, Pkcs11DeviceBase::HASH_TYPE_SHA1,
          Pkcs11DeviceBase::HASH_TYPE_SHA256, Pkcs11DeviceBase::HASH_TYPE_SHA384,
          Pkcs11DeviceBase::HASH_TYPE_SHA512}},
    };
    const auto entry = allowed.find(keyType);
    if (entry == allowed.end()) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong key type"));
    }
    if (entry->second.count(hash) == 0) {
        wrongHash();
    }
    return opensslHashAlgorithm(hash);
}

// GOST keys are classified by key id alone, RSA keys also by modulus size. A null key throws
// BadParamsException, and crypto is used only for RSA keys.
Pkcs11DeviceBase::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* crypto) {
    if (!key) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    switch (EVP_PKEY_get_id(key->getEvpPkey())) {
        case kKeyGost2001:
            return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001;
        case kKeyGost2012_256:
            return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256;
        case kKeyGost2012_512:
            return Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
        case kKeyRsa:
            break;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
    static const std::map<int, Pkcs11DeviceBase::PublicKeyAlgorithm> rsaSizes = {
        {512, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_512},
        {768, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_768},
        {1024, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1024},
        {1280, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1280},
        {1536, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1536},
        {1792, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_1792},
        {2048, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_2048},
        {4096, Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_RSA_4096},
    };
    // The token library reports the size in bytes. 256 bytes gives 2048 bits and RSA_2048, while
    // 384 bytes gives 3072, which is not in the table, and throws BadParamsException.
    const int bits = crypto->libp11()->PKCS11_get_key_size(key->pkcs11Key()) * 8;
    const auto size = rsaSizes.find(bits);
    if (size == rsaSizes.end()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return size->second;
}

// Only the three AES sizes in CBC mode are mapped; any other value, GOST28147 included, throws
// BadParamsException.
const EVP_CIPHER* opensslCipher(Pkcs11DeviceBase::CipherAlgorithm cipher) {
    switch (cipher) {
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES128:
            return EVP_aes_128_cbc();
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES192:
            return EVP_aes_192_cbc();
        case Pkcs11DeviceBase::CIPHER_ALGORITHM_AES256:
            return EVP_aes_256_cbc();
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

// The fallback applies only when name is absent; a stored false is returned as false.
bool optionValue(const std::map<std::string, bool>& options, const std::string& name,
                 bool fallback) {
    const auto entry = options.find(name);
    return entry != options.end() ? entry->second : fallback;
}
