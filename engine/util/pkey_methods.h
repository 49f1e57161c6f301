// The public-key method tables the engine answers for (selector lists and the methods made by
// ENGINE_init). RSA and EC are copies of OpenSSL's; the GOST and MAC methods join them later.
// The selector lists leave RSA and EC out: those methods serve only keys that name the engine
// (EVP_PKEY_set1_engine), so that OpenSSL's own RSA and EC keys behave as without the engine.
#pragma once

#include <openssl/engine.h>

namespace tveng {

int createPkeyMethods();
void freePkeyMethods();
int engine_pkey_meths(ENGINE* e, EVP_PKEY_METHOD** pmeth, const int** nids, int nid);
int engine_pkey_asn1_meths(ENGINE* e, EVP_PKEY_ASN1_METHOD** ameth, const int** nids, int nid);

}  // namespace tveng
