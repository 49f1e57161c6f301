// RSA keys and mechanisms through OpenSSL's own software method: key-pair generation, PKCS#1 v1.5,
// raw (X.509), PSS and OAEP, plain and with hashing on the token.
#pragma once

#include "attributes.h"
#include "mechanism.h"
#include "ossl.h"

namespace softtoken {
namespace rsa_family {

bool handlesSign(CK_MECHANISM_TYPE type);
bool handlesCipher(CK_MECHANISM_TYPE type);
// Checks a mechanism's parameter when its operation starts: the digests of PSS and OAEP, and
// PSS's salt length; none for the others (CKR_MECHANISM_PARAM_INVALID).
void checkParameter(const Mechanism& m);
// Fills the key material of a new pair (modulus, exponents, primes).
void generate(CK_ULONG bits, const Bytes& publicExponent, Attributes& pub, Attributes& priv);
// Sets the modulus and public exponent of key on pub and priv, and its private parts on priv.
void setKeyAttributes(const RSA* key, Attributes& pub, Attributes& priv);
// The OpenSSL key of a public or private RSA key object (software methods only).
openssl::RsaPtr toRsa(const Attributes& key);
// Fills the public attributes derived from the private ones of an imported key.
void completeImported(Attributes& priv);
// Checks an imported public key and sets its CKA_MODULUS_BITS, as generation does; a given
// CKA_MODULUS_BITS must match the modulus (CKR_TEMPLATE_INCONSISTENT).
void completeImportedPublic(Attributes& pub);
Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data);
bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature);
Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data);
Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data);

}  // namespace rsa_family
}  // namespace softtoken
