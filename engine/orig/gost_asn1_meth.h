// The engine's EVP_PKEY_ASN1_METHODs for GOST R 34.10-2001 and 2012 keys (NIDs 811, 979, 980):
// reading and writing keys in X.509, PKCS#8 and CMS, printing and comparing them. Made by the
// engine's pkey-method registration; the functions below are its parts in their own files.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tveng {

// Makes the ASN.1 method of one GOST NID; 1, or 0 with nothing left behind.
int makeGostAsn1Method(int nid, const char* pem, const char* info, EVP_PKEY_ASN1_METHOD** ameth);

// SubjectPublicKeyInfo in: the parameters, then x || y (little-endian) in an OCTET STRING.
int gostPubDecode(EVP_PKEY* pkey, const X509_PUBKEY* pub);

// PKCS#8: the plain, masked, INTEGER and OCTET STRING forms in; the OCTET STRING form out.
int gostPrivDecode(EVP_PKEY* pkey, const PKCS8_PRIV_KEY_INFO* p8);
int gostPrivEncode(PKCS8_PRIV_KEY_INFO* p8, const EVP_PKEY* pkey);

// Text forms for openssl pkey/x509 -text.
int gostPrivPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX* pctx);
int gostPubPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX* pctx);
int gostParamPrint(BIO* out, const EVP_PKEY* pkey, int indent, ASN1_PCTX* pctx);

}  // namespace tveng
