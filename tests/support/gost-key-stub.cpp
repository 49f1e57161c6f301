// A test engine that supplies decode-only methods for the three GOST public-key types.
#include "support/gost-key-stub.h"

#include <mutex>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testing_support {
namespace {

const int kNids[] = {811, 979, 980};
EVP_PKEY_ASN1_METHOD* g_asn1[3];
EVP_PKEY_METHOD* g_pkey[3];

// A GOST public key is an OCTET STRING of 64 (256-bit) or 128 (512-bit) bytes inside the
// BIT STRING; anything else does not decode.
int decodePublic(EVP_PKEY*, const X509_PUBKEY* pub) {
    const unsigned char* bytes = nullptr;
    int length = 0;
    if (X509_PUBKEY_get0_param(nullptr, &bytes, &length, nullptr, pub) != 1) {
        return 0;
    }
    ASN1_OCTET_STRING* point = d2i_ASN1_OCTET_STRING(nullptr, &bytes, length);
    const bool ok = point != nullptr && (point->length == 64 || point->length == 128);
    ASN1_OCTET_STRING_free(point);
    return ok ? 1 : 0;
}

int index(int nid) {
    for (int i = 0; i < 3; ++i) {
        if (kNids[i] == nid) {
            return i;
        }
    }
    return -1;
}

int asn1Methods(ENGINE*, EVP_PKEY_ASN1_METHOD** method, const int** nids, int nid) {
    if (method == nullptr) {
        *nids = kNids;
        return 3;
    }
    const int i = index(nid);
    *method = i < 0 ? nullptr : g_asn1[i];
    return i < 0 ? 0 : 1;
}

int pkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
    if (method == nullptr) {
        *nids = kNids;
        return 3;
    }
    const int i = index(nid);
    *method = i < 0 ? nullptr : g_pkey[i];
    return i < 0 ? 0 : 1;
}

}  // namespace

void installGostKeyStub() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* names[] = {"gost2001", "gost2012_256", "gost2012_512"};
        for (int i = 0; i < 3; ++i) {
            g_asn1[i] = EVP_PKEY_asn1_new(kNids[i], 0, names[i], "GOST public key (test)");
            EVP_PKEY_asn1_set_public(g_asn1[i], decodePublic, nullptr, nullptr, nullptr, nullptr,
                                     nullptr);
            g_pkey[i] = EVP_PKEY_meth_new(kNids[i], 0);
        }
        ENGINE* engine = ENGINE_new();
        ENGINE_set_id(engine, "tvtest_gost_keys");
        ENGINE_set_name(engine, "GOST public keys for tests");
        ENGINE_set_pkey_asn1_meths(engine, asn1Methods);
        ENGINE_set_pkey_meths(engine, pkeyMethods);
        ENGINE_add(engine);
        ENGINE_init(engine);
        ENGINE_register_pkey_asn1_meths(engine);
        ENGINE_register_pkey_meths(engine);
        ENGINE_free(engine);  // the engine list and the init keep it
        // The init's reference goes back when OpenSSL cleans up at exit, so a leak check does
        // not see the engine.
        OPENSSL_atexit([] {
            ENGINE* e = ENGINE_by_id("tvtest_gost_keys");
            ENGINE_finish(e);
            ENGINE_free(e);
        });
    });
}

const char* certificateDataDir() {
    return TV_CERT_DATA_DIR;
}

}  // namespace testing_support
