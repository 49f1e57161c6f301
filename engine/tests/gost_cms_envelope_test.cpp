// GOST keys as CMS enveloped-data recipients through OpenSSL's CMS API: the key-encryption
// algorithm each transport cipher writes, round trips, and the envelope control's refusals.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "engine_test_support.h"
#include "gost-common/gost_asn1.h"
#include "orig/gost_cms_envelope.h"
#include "tv_engine.h"
#include "util/errors.h"

namespace {

using namespace tvtest;

class GostCmsEnvelope : public EngineSuite {};

// A certificate carrying the key (CMS reads only issuer, serial and key from it).
openssl::X509Ptr certificateFor(EVP_PKEY* key) {
    openssl::X509Ptr cert(X509_new());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("recipient"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_set_pubkey(cert.get(), key);
    return cert;
}

// Enveloped data for the certificate's key with AES-256 content encryption; `cipher` (when
// given) is the key-transport cipher option of the recipient's context.
openssl::CmsContentInfoPtr envelope(X509* cert, const std::string& text, const char* cipher) {
    openssl::CmsContentInfoPtr none(nullptr);
    openssl::BioPtr in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    openssl::CmsContentInfoPtr cms(
        CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL));
    if (!cms) {
        return none;
    }
    CMS_RecipientInfo* ri =
        CMS_add1_recipient_cert(cms.get(), cert, cipher != nullptr ? CMS_KEY_PARAM : 0);
    if (ri == nullptr ||
        (cipher != nullptr &&
         EVP_PKEY_CTX_ctrl_str(CMS_RecipientInfo_get0_pkey_ctx(ri), "cipher", cipher) != 1) ||
        CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        return none;
    }
    return cms;
}

std::string open(CMS_ContentInfo* cms, EVP_PKEY* key, X509* cert) {
    openssl::BioPtr out(BIO_new(BIO_s_mem()));
    if (CMS_decrypt(cms, key, cert, nullptr, out.get(), CMS_BINARY) != 1) {
        return "<refused>";
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

X509_ALGOR* keyEncryptionOf(CMS_ContentInfo* cms) {
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(cms), 0);
    X509_ALGOR* alg = nullptr;
    CMS_RecipientInfo_ktri_get0_algs(ri, nullptr, nullptr, &alg);
    return alg;
}

int keyParamsOf(const X509_ALGOR* alg) {
    int type = V_ASN1_UNDEF;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    if (type != V_ASN1_SEQUENCE) {
        return NID_undef;
    }
    const auto* seq = static_cast<const ASN1_STRING*>(value);
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    GostKeyParamsPtr params(d2i_GOST_KEY_PARAMS(nullptr, &p, ASN1_STRING_length(seq)));
    return params ? OBJ_obj2nid(params->key_params) : NID_undef;
}

// Each transport cipher names its key-encryption algorithm, and the recipient opens it.
TEST_F(GostCmsEnvelope, KeyTransportRecipientsRoundTrip) {
    const struct {
        int algorithm;
        const char* paramset;
        const char* cipher;
        int keyEncryption;
        int keyParams;
    } cases[] = {
        {NID_id_GostR3410_2001, "A", nullptr, NID_id_GostR3410_2001,
         NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
        {NID_id_GostR3410_2012_256, "A", nullptr, NID_id_GostR3410_2012_256,
         NID_id_tc26_gost_3410_2012_256_paramSetA},
        {NID_id_GostR3410_2012_512, "B", nullptr, NID_id_GostR3410_2012_512,
         NID_id_tc26_gost_3410_2012_512_paramSetB},
        {NID_id_GostR3410_2012_256, "B", "magma", NID_magma_kexp15,
         NID_id_tc26_agreement_gost_3410_2012_256},
        {NID_id_GostR3410_2012_512, "A", "kuznyechik", NID_kuznyechik_kexp15,
         NID_id_tc26_agreement_gost_3410_2012_512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.algorithm) + (c.cipher != nullptr ? c.cipher : ""));
        openssl::EvpPkeyPtr key = generateGostKey(g_engine, c.algorithm, c.paramset);
        ASSERT_TRUE(key);
        openssl::X509Ptr cert = certificateFor(key.get());
        const std::string text = "enveloped for a GOST recipient";
        openssl::CmsContentInfoPtr cms = envelope(cert.get(), text, c.cipher);
        ASSERT_TRUE(cms);
        const X509_ALGOR* alg = keyEncryptionOf(cms.get());
        ASSERT_NE(alg, nullptr);
        EXPECT_EQ(OBJ_obj2nid(alg->algorithm), c.keyEncryption);
        EXPECT_EQ(keyParamsOf(alg), c.keyParams);
        EXPECT_EQ(open(cms.get(), key.get(), cert.get()), text);

        // With the recipient's certificate named, OpenSSL answers a failed key decryption by
        // decrypting with a random key (no oracle for the attacker): the text must not come out.
        openssl::EvpPkeyPtr stranger = generateGostKey(g_engine, c.algorithm, c.paramset);
        ERR_clear_error();
        EXPECT_NE(open(cms.get(), stranger.get(), cert.get()), text);
    }
}

// The control's refusals, each with its code of the GOST library.
TEST_F(GostCmsEnvelope, RefusalsCarryTheirCodes) {
    openssl::EvpPkeyPtr key = generateGostKey(g_engine, NID_id_GostR3410_2012_256, "A");
    ASSERT_TRUE(key);
    openssl::X509Ptr cert = certificateFor(key.get());
    openssl::CmsContentInfoPtr cms(
        CMS_encrypt(nullptr, nullptr, EVP_aes_256_cbc(), CMS_BINARY | CMS_PARTIAL));
    ASSERT_TRUE(cms);

    // A recipient without context of its own: no context data to decrypt with.
    CMS_RecipientInfo* plain = CMS_add1_recipient_cert(cms.get(), cert.get(), 0);
    ASSERT_NE(plain, nullptr);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 1, plain), 0);
    EXPECT_TRUE(gostErrorQueued(137));

    // An unknown key-encryption algorithm.
    CMS_RecipientInfo* withContext = CMS_add1_recipient_cert(cms.get(), cert.get(), CMS_KEY_PARAM);
    ASSERT_NE(withContext, nullptr);
    X509_ALGOR* alg = nullptr;
    ASSERT_EQ(CMS_RecipientInfo_ktri_get0_algs(withContext, nullptr, nullptr, &alg), 1);
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 1, withContext), 0);
    EXPECT_TRUE(gostErrorQueued(135));
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_kuznyechik_kexp15), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 1, withContext), 1);

    // A key-encryption-key recipient is neither transport nor agreement.
    // The enveloped data owns the key and its identifier.
    auto* kek = static_cast<unsigned char*>(OPENSSL_zalloc(32));
    auto* id = static_cast<unsigned char*>(OPENSSL_zalloc(4));
    CMS_RecipientInfo* kekRi =
        CMS_add0_recipient_key(cms.get(), NID_undef, kek, 32, id, 4, nullptr, nullptr, nullptr);
    ASSERT_NE(kekRi, nullptr);
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 1, kekRi), 0);
    EXPECT_TRUE(gostErrorQueued(135));
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 0, kekRi), 0);
    EXPECT_TRUE(gostErrorQueued(135));

    // A key-agreement recipient whose wrap algorithm is no KExp15 (an ECDH recipient's).
    openssl::EvpPkeyPtr ec(EVP_PKEY_new());
    EC_KEY* ecKey = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    ASSERT_TRUE(ec && ecKey);
    ASSERT_EQ(EC_KEY_generate_key(ecKey), 1);
    ASSERT_EQ(EVP_PKEY_assign_EC_KEY(ec.get(), ecKey), 1);
    openssl::X509Ptr ecCert = certificateFor(ec.get());
    openssl::CmsContentInfoPtr agreed = envelope(ecCert.get(), "for an ECDH recipient", nullptr);
    ASSERT_TRUE(agreed);
    CMS_RecipientInfo* kari = sk_CMS_RecipientInfo_value(CMS_get0_RecipientInfos(agreed.get()), 0);
    ASSERT_EQ(CMS_RecipientInfo_type(kari), CMS_RECIPINFO_AGREE);
    ERR_clear_error();
    EXPECT_EQ(tv_eng_gost_cms_envelope(key.get(), 1, kari), 0);
    EXPECT_TRUE(gostErrorQueued(132));
}

}  // namespace
