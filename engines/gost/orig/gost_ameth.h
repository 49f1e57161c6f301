// ASN.1 key methods of the GOST engine's five key types.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

// Makes the method of a GOST R 34.10 type (811, 979, 980) or a MAC type (815, 976): 1 or 0.
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemName,
                        const char* info);

// SubjectPublicKeyInfo in, for the three GOST R 34.10 types: the parameters, then the point
// (x || y, little-endian) in an OCTET STRING.
int gost_pub_decode(EVP_PKEY* pkey, const X509_PUBKEY* pub);
