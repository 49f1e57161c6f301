// MAC keys as OpenSSL pkeys (gost-mac, gost-mac-12, magma-mac, kuznyechik-mac): the pkey and
// ASN.1 methods that let EVP_DigestSign and `openssl dgst -mac NAME -macopt key:|hexkey:` key the
// engine's MAC digests.
#pragma once

#include <openssl/evp.h>

namespace tveng {

// Makes both methods for one MAC NID; 1 or 0 (nothing left behind on failure).
int makeMacMethods(int nid, const char* pem, const char* info, EVP_PKEY_ASN1_METHOD** ameth,
                   EVP_PKEY_METHOD** pmeth);

}  // namespace tveng
