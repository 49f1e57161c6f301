// The small conversions the core's operations share: the page's hash and cipher numbers, their
// OpenSSL digests and ciphers, the hashes each key type allows, a key's public-key algorithm,
// and reading the boolean option map. The plug-ins convert the page's numbers with the first two.
#pragma once

#include <openssl/evp.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

#include "DataFormat.h"
#include "Pkcs11DeviceBase.h"

class CryptoBase;
class PrivateKeyBase;

// 1, 2, 4, 8, 16, 32, 48 and 64 unchanged; BadParamsException "Wrong hash algorithm" otherwise.
Pkcs11DeviceBase::HashAlgorithm hashTypeFromInt(int value);

// 4, 8, 16 and 32 unchanged; BadParamsException "Wrong cipher algorithm" otherwise.
Pkcs11DeviceBase::CipherAlgorithm cipherAlgFromInt(int value);

// The page's DATA_FORMAT_ numbers 0, 1 and 2 unchanged; BadParamsException otherwise.
DataFormat dataFormatFromNumber(unsigned long number);

// The NID of the hash's OpenSSL digest; FunctionFailedException for a value outside the table.
int opensslHashAlgorithm(Pkcs11DeviceBase::HashAlgorithm hash);

// The NID of the digest for a key of the OpenSSL key type: 811 takes only 1, 979 only 2, 980
// only 4, 6 (RSA) 8 to 64. BadParamsException "Wrong key type" or "Wrong hash algorithm".
int opensslHashAlgorithmByKeyType(int keyType, Pkcs11DeviceBase::HashAlgorithm hash);

// 1, 2 or 4 for the GOST key types; for RSA the size value of its modulus (512 bits give 256,
// ... 4096 bits give 32768). BadParamsException for a null key, another RSA size or key type.
Pkcs11DeviceBase::PublicKeyAlgorithm getPublicKeyAlgorithmFromKey(
    const boost::shared_ptr<PrivateKeyBase>& key, const CryptoBase* crypto);

// AES-128/192/256-CBC for 4, 8 and 16; BadParamsException otherwise (32 included).
const EVP_CIPHER* opensslCipher(Pkcs11DeviceBase::CipherAlgorithm cipher);

// The flag stored under the name, or the fallback when the map has none.
bool optionValue(const std::map<std::string, bool>& options, const std::string& name,
                 bool fallback);
