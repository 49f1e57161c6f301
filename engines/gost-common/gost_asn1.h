// ASN.1 structures of GOST keys, key transport and cipher parameters (RFC 4357, RFC 4490,
// RFC 9189) and their owning handles. Shared by both engines.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/x509.h>

#include <memory>

#include "tv/openssl_handles.h"

// key_params must be present to decode; hash_params and cipher_params are optional and stay null
// when absent, and are left out of the encoding when null.
struct GOST_KEY_PARAMS {
    ASN1_OBJECT* key_params;
    ASN1_OBJECT* hash_params;
    ASN1_OBJECT* cipher_params;
};
// Declares the _new, _free, d2i_ and i2d_ functions and the ASN1_ITEM, which the templates in
// gost_asn1.cpp define; every structure below gets the same set.
DECLARE_ASN1_FUNCTIONS(GOST_KEY_PARAMS)

struct GOST_KEY_INFO {
    ASN1_OCTET_STRING* encrypted_key;
    ASN1_OCTET_STRING* imit;
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_INFO)

struct GOST_KEY_AGREEMENT_INFO {
    ASN1_OBJECT* cipher;
    // Optional and carried under implicit context tag [0], so it is null when the encoding omits
    // it; cipher and eph_iv must be present.
    X509_PUBKEY* ephem_key;
    ASN1_OCTET_STRING* eph_iv;
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_AGREEMENT_INFO)

struct GOST_KEY_TRANSPORT {
    GOST_KEY_INFO* key_info;
    // Encoded under implicit context tag [0] in place of its own SEQUENCE tag, and must be
    // present.
    GOST_KEY_AGREEMENT_INFO* key_agreement_info;
};
DECLARE_ASN1_FUNCTIONS(GOST_KEY_TRANSPORT)

struct GOST_CIPHER_PARAMS {
    ASN1_OCTET_STRING* iv;
    ASN1_OBJECT* enc_param_set;
};
DECLARE_ASN1_FUNCTIONS(GOST_CIPHER_PARAMS)

struct MASKED_GOST_KEY {
    // Both octet strings must be present to decode.
    ASN1_OCTET_STRING* masked_priv_key;
    ASN1_OCTET_STRING* public_key;
};
DECLARE_ASN1_FUNCTIONS(MASKED_GOST_KEY)

struct GOST2015_CIPHER_PARAMS {
    ASN1_OCTET_STRING* ukm;
};
DECLARE_ASN1_FUNCTIONS(GOST2015_CIPHER_PARAMS)

struct GOST_CLIENT_KEY_EXCHANGE_PARAMS {
    GOST_KEY_TRANSPORT* gkt;
};
DECLARE_ASN1_FUNCTIONS(GOST_CLIENT_KEY_EXCHANGE_PARAMS)

struct PSKeyTransport_gost {
    ASN1_OCTET_STRING* psexp;
    X509_PUBKEY* ephem_key;
    // Optional and null when absent; psexp and ephem_key must be present.
    ASN1_OCTET_STRING* ukm;
};
DECLARE_ASN1_FUNCTIONS(PSKeyTransport_gost)

// Owning handles of the structures.
using GostKeyParamsPtr =
    std::unique_ptr<GOST_KEY_PARAMS, openssl::Deleter<GOST_KEY_PARAMS, GOST_KEY_PARAMS_free>>;
using GostKeyTransportPtr =
    std::unique_ptr<GOST_KEY_TRANSPORT,
                    openssl::Deleter<GOST_KEY_TRANSPORT, GOST_KEY_TRANSPORT_free>>;
using GostCipherParamsPtr =
    std::unique_ptr<GOST_CIPHER_PARAMS,
                    openssl::Deleter<GOST_CIPHER_PARAMS, GOST_CIPHER_PARAMS_free>>;
using MaskedGostKeyPtr =
    std::unique_ptr<MASKED_GOST_KEY, openssl::Deleter<MASKED_GOST_KEY, MASKED_GOST_KEY_free>>;
using Gost2015CipherParamsPtr =
    std::unique_ptr<GOST2015_CIPHER_PARAMS,
                    openssl::Deleter<GOST2015_CIPHER_PARAMS, GOST2015_CIPHER_PARAMS_free>>;
using PsKeyTransportPtr =
    std::unique_ptr<PSKeyTransport_gost,
                    openssl::Deleter<PSKeyTransport_gost, PSKeyTransport_gost_free>>;
