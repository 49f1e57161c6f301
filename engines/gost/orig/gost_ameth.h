// ASN.1 key methods of the GOST engine's five key types.
#pragma once

#include <openssl/evp.h>

// Makes the method of a GOST R 34.10 type (811, 979, 980) or a MAC type (815, 976): 1 or 0.
int register_ameth_gost(int nid, EVP_PKEY_ASN1_METHOD** ameth, const char* pemName,
                        const char* info);
