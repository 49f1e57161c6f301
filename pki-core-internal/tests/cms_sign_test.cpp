// CMS signing with software keys (GOST through the tvgost engine, RSA through OpenSSL), judged by
// outside verifiers: certtool --p7-verify for GOST, openssl cms -verify for RSA. Also the
// structure rules: hash form, co-signing, certificates, attributes and CAdES flags.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <boost/exception/get_error_info.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "Cms.h"
#include "Exception.h"
#include "OpensslStack.h"
#include "SecurityProducts.h"
#include "Util.h"
#include "support/openssl_setup.h"
#include "support/test_pki.h"
#include "support/test_util.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Both sets keep the content binary; CMS_NOSMIMECAP only leaves out the SMIMECapabilities
// attribute, so other signed attributes such as signingTime remain, while CMS_NOATTR leaves out
// every signed attribute.
constexpr unsigned int kWithAttributes = CMS_BINARY | CMS_NOSMIMECAP;
constexpr unsigned int kWithoutAttributes = CMS_BINARY | CMS_NOATTR;

// A CA and a signer of one key kind, with the CA's PEM on disk for the outside verifiers.
struct Pki {
    openssl::EvpPkeyPtr caKey;
    openssl::EvpPkeyPtr key;
    openssl::X509Ptr ca;
    openssl::X509Ptr certificate;
    // Path of the CA's PEM inside the test folder, deleted with the folder in TearDown.
    std::string caPath;
};

// Key algorithm for newKey: a GOST NID with its parameter set name, or NID_undef with no paramset
// for the support code's test RSA key.
struct KeyKind {
    const char* name;
    int type;  // NID_undef for RSA
    const char* paramset;
};

// The three GOST kinds the tests loop over; later tests pick them by index: 0 is gost2001, 1 is
// gost2012-256, 2 is gost2012-512.
const KeyKind kGostKinds[] = {
    {"gost2001", NID_id_GostR3410_2001, "A"},
    {"gost2012-256", NID_id_GostR3410_2012_256, "A"},
    {"gost2012-512", NID_id_GostR3410_2012_512, "A"},
};
const KeyKind kRsaKind = {"rsa", NID_undef, nullptr};

class CmsSignTest : public ::testing::Test {
protected:
    // Each test starts with OpenSSL prepared by the support code and its own fresh folder, which
    // TearDown deletes.
    void SetUp() override {
        ASSERT_TRUE(coretest::prepareOpenssl());
        m_dir = coretest::makeTestFolder("cms-sign");
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { coretest::run("rm -rf '" + m_dir + "'"); }

    // RSA kinds take the support code's test RSA key; GOST kinds generate a key of the given type
    // and paramset.
    openssl::EvpPkeyPtr newKey(const KeyKind& kind) {
        return kind.type == NID_undef ? coretest::testRsaKey()
                                      : coretest::generateGostKey(kind.type, kind.paramset);
    }

    // Builds a two-level chain: a CA certificate with serial 1 and a signer certificate with the
    // given serial issued with the CA's key, then writes the CA PEM for the outside verifiers.
    Pki makePki(const KeyKind& kind, long serial = 2) {
        Pki pki;
        pki.caKey = newKey(kind);
        pki.key = newKey(kind);
        pki.ca = coretest::makeCertificate(pki.caKey.get(),
                                           {std::string(kind.name) + " CA", 1, -1, 365, true});
        pki.certificate = coretest::makeCertificate(
            pki.key.get(), {std::string(kind.name) + " signer", serial, -1, 365, false},
            pki.caKey.get(), pki.ca.get());
        pki.caPath = m_dir + "/" + kind.name + "-ca.pem";
        coretest::writeText(pki.caPath, coretest::toPem(pki.ca.get()));
        return pki;
    }

    static const EVP_MD* defaultDigest(EVP_PKEY* key) { return coretest::signingDigest(key); }

    // The digest is the key's default signing digest, and the content-type argument after products
    // stays null; the content-type test passes an OID there by calling cmsSign directly.
    static openssl::CmsContentInfoPtr sign(const Pki& pki, const Bytes& content, unsigned int flags,
                                           const Bytes& existing = {},
                                           DataFormat format = DATA_FORMAT_PLAIN,
                                           STACK_OF(X509) * extra = nullptr,
                                           bool systemInfo = false, bool products = false) {
        return cmsSign(pki.certificate.get(), pki.key.get(), extra, content, existing, flags,
                       defaultDigest(pki.key.get()), format, systemInfo, products, nullptr,
                       boost::none, nullptr);
    }

    // Names are reused, so each verify overwrites the previous signature and data files in the
    // folder.
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = m_dir + "/" + name;
        coretest::writeBytes(path, bytes);
        return path;
    }

    // certtool's verdict on a DER signature: its exit status and output. GnuTLS counts GOST R
    // 34.11-94 (the digest of GOST R 34.10-2001 keys) as broken and needs leave to check it.
    coretest::RunResult certtoolVerify(CMS_ContentInfo* cms, const std::string& caPath,
                                       const Bytes* detachedData = nullptr) {
        const std::string signature =
            write("sig.p7", serializeOpensslObject(i2d_CMS_ContentInfo, cms));
        std::string command =
            "certtool --p7-verify --verify-allow-broken --inder "
            "--load-ca-certificate '" +
            caPath + "' --infile '" + signature + "'";
        // A detached signature carries no content, so certtool gets the data as a separate file.
        if (detachedData != nullptr) {
            command += " --load-data '" + write("data.bin", *detachedData) + "'";
        }
        return coretest::runCommand(command);
    }

    // openssl cms -verify with -binary so the data is checked without text translation; the
    // verified content goes to /dev/null and only status and messages are kept.
    coretest::RunResult opensslVerify(CMS_ContentInfo* cms, const std::string& caPath,
                                      const Bytes* detachedData = nullptr) {
        const std::string signature =
            write("sig.der", serializeOpensslObject(i2d_CMS_ContentInfo, cms));
        std::string command = "openssl cms -verify -binary -inform DER -in '" + signature +
                              "' -CAfile '" + caPath + "' -out /dev/null";
        if (detachedData != nullptr) {
            command += " -content '" + write("data.bin", *detachedData) + "'";
        }
        return coretest::runCommand(command);
    }

    // Index into the SignerInfos; for an index out of range OpenSSL's stack returns null.
    static CMS_SignerInfo* signerAt(CMS_ContentInfo* cms, int index) {
        return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), index);
    }

    std::string m_dir;
    // Content with a newline, a zero and a 0xff byte, so any text translation or cut at the zero
    // would change the digest and fail verification.
    const Bytes m_data{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'd', 'a', 't', 'a', '\n', 0, 0xff};
};

// The buffer is sized for the largest digest, then shrunk to the length written, e.g. 32 bytes for
// SHA-256.
Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

}  // namespace

// For every GOST kind and both flag sets: the attached signature verifies alone, the detached one
// verifies with the data, and flipping the lowest bit of the first byte ('s' becomes 'r') must
// make certtool fail.
TEST_F(CmsSignTest, GostSignaturesVerifyWithCerttool) {
    for (const KeyKind& kind : kGostKinds) {
        const Pki pki = makePki(kind);
        for (const unsigned int flags : {kWithAttributes, kWithoutAttributes}) {
            const auto attached = sign(pki, m_data, flags);
            const coretest::RunResult a = certtoolVerify(attached.get(), pki.caPath);
            EXPECT_EQ(a.status, 0) << kind.name << " attached " << flags << "\n" << a.output;

            const auto detached = sign(pki, m_data, flags | CMS_DETACHED);
            EXPECT_EQ(CMS_is_detached(detached.get()), 1);
            const coretest::RunResult d = certtoolVerify(detached.get(), pki.caPath, &m_data);
            EXPECT_EQ(d.status, 0) << kind.name << " detached " << flags << "\n" << d.output;

            Bytes changed = m_data;
            changed[0] ^= 1;
            EXPECT_NE(certtoolVerify(detached.get(), pki.caPath, &changed).status, 0) << kind.name;
        }
    }
}

TEST_F(CmsSignTest, RsaSignaturesVerifyWithOpensslCms) {
    const Pki pki = makePki(kRsaKind);
    for (const unsigned int flags : {kWithAttributes, kWithoutAttributes}) {
        const auto attached = sign(pki, m_data, flags);
        const coretest::RunResult a = opensslVerify(attached.get(), pki.caPath);
        EXPECT_EQ(a.status, 0) << a.output;
        const auto detached = sign(pki, m_data, flags | CMS_DETACHED);
        const coretest::RunResult d = opensslVerify(detached.get(), pki.caPath, &m_data);
        EXPECT_EQ(d.status, 0) << d.output;
        Bytes changed = m_data;
        // The last byte 0xff becomes 0xfe.
        changed.back() ^= 1;
        EXPECT_NE(opensslVerify(detached.get(), pki.caPath, &changed).status, 0);
    }
}

// The hash is the digest of m_data under the key's default digest; signing it with
// DATA_FORMAT_HASH must give a detached signature that the verifiers accept against the original
// data, with and without signed attributes.
TEST_F(CmsSignTest, HashFormSignsTheGivenDigestAsADetachedSignatureOfTheData) {
    for (const KeyKind& kind : {kGostKinds[1], kGostKinds[2], kRsaKind}) {
        const Pki pki = makePki(kind);
        const Bytes hash = digestOf(defaultDigest(pki.key.get()), m_data);
        for (const unsigned int flags : {kWithAttributes, kWithoutAttributes}) {
            const auto cms = sign(pki, hash, flags | CMS_DETACHED, {}, DATA_FORMAT_HASH);
            const coretest::RunResult result = kind.type == NID_undef
                                                   ? opensslVerify(cms.get(), pki.caPath, &m_data)
                                                   : certtoolVerify(cms.get(), pki.caPath, &m_data);
            EXPECT_EQ(result.status, 0) << kind.name << " " << flags << "\n" << result.output;
        }
    }
}

TEST_F(CmsSignTest, HashOfAnotherDigestsLengthIsRefused) {
    const Pki pki = makePki(kGostKinds[2]);
    // The 2012-512 key's Streebog-512 digest is 64 bytes long, so a 32-byte hash has the wrong
    // length and is refused with DataLenRangeException.
    const Bytes hash(32, 0x11);
    EXPECT_THROW(sign(pki, hash, kWithAttributes | CMS_DETACHED, {}, DATA_FORMAT_HASH),
                 DataLenRangeException);
}

TEST_F(CmsSignTest, CoSigningAnAttachedSignatureSignsItsEmbeddedContent) {
    const Pki gost = makePki(kGostKinds[1]);
    const Pki rsa = makePki(kRsaKind);
    const auto first = sign(gost, m_data, kWithAttributes);
    // Empty content plus the DER of an attached signature: the new signer signs the content
    // already embedded, and the result stays attached with two SignerInfos.
    const auto second =
        sign(rsa, {}, kWithAttributes, serializeOpensslObject(i2d_CMS_ContentInfo, first.get()));
    ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(second.get())), 2);
    EXPECT_EQ(CMS_is_detached(second.get()), 0);

    // One CA file holds both CAs so certtool can check both signers; each good signer prints
    // "Signature status: ok".
    const std::string both = m_dir + "/both-ca.pem";
    coretest::writeText(both, coretest::toPem(gost.ca.get()) + coretest::toPem(rsa.ca.get()));
    const coretest::RunResult result = certtoolVerify(second.get(), both);
    EXPECT_EQ(result.status, 0) << result.output;
    size_t good = 0;
    // Each search starts one past the last hit, so every occurrence is counted; two means both
    // signatures checked out.
    for (size_t at = result.output.find("Signature status: ok"); at != std::string::npos;
         at = result.output.find("Signature status: ok", at + 1)) {
        ++good;
    }
    EXPECT_EQ(good, 2u) << result.output;
}

TEST_F(CmsSignTest, CoSigningADetachedSignatureTakesTheContentAgain) {
    for (const unsigned int flags : {kWithAttributes, kWithoutAttributes}) {
        const Pki a = makePki(kGostKinds[0]);
        const Pki b = makePki(kGostKinds[2]);
        // A detached existing signature has no content, so the co-signer passes the same data
        // again with CMS_DETACHED.
        const auto first = sign(a, m_data, flags | CMS_DETACHED);
        const auto second = sign(b, m_data, flags | CMS_DETACHED,
                                 serializeOpensslObject(i2d_CMS_ContentInfo, first.get()));
        ASSERT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(second.get())), 2);
        const std::string both = m_dir + "/both-ca.pem";
        coretest::writeText(both, coretest::toPem(a.ca.get()) + coretest::toPem(b.ca.get()));
        const coretest::RunResult result = certtoolVerify(second.get(), both, &m_data);
        EXPECT_EQ(result.status, 0) << flags << "\n" << result.output;
    }
}

TEST_F(CmsSignTest, CoSigningRefusesToMixAttachedAndDetached) {
    const Pki pki = makePki(kGostKinds[1]);
    const Bytes attached =
        serializeOpensslObject(i2d_CMS_ContentInfo, sign(pki, m_data, kWithAttributes).get());
    const Bytes detached = serializeOpensslObject(
        i2d_CMS_ContentInfo, sign(pki, m_data, kWithAttributes | CMS_DETACHED).get());
    struct Case {
        const Bytes* existing;
        bool withContent;
        unsigned int flags;
    };
    // The co-signing tests accept an attached existing message with empty content and no
    // CMS_DETACHED, and a detached one with the content and CMS_DETACHED; each case here departs
    // from those and must fail with exactly the comment text checked below.
    for (const Case& c :
         {Case{&attached, true, kWithAttributes},
          Case{&attached, true, kWithAttributes | CMS_DETACHED},
          Case{&attached, false, kWithAttributes | CMS_DETACHED},
          Case{&detached, false, kWithAttributes}, Case{&detached, true, kWithAttributes}}) {
        try {
            sign(pki, c.withContent ? m_data : Bytes(), c.flags, *c.existing);
            ADD_FAILURE() << "accepted " << c.withContent << " " << c.flags;
        } catch (const BadParamsException& e) {
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "Can't add attached signature to detached or vice a versa");
        }
    }
}

TEST_F(CmsSignTest, ExistingMessageThatIsNoSignedDataIsAnOpensslFailure) {
    const Pki pki = makePki(kRsaKind);
    const openssl::BioPtr source(BIO_new_mem_buf(m_data.data(), static_cast<int>(m_data.size())));
    // A CMS message of content type data, not signedData, so it has no signers to add to.
    const openssl::CmsContentInfoPtr data(CMS_data_create(source.get(), CMS_BINARY));
    ASSERT_NE(data, nullptr);
    EXPECT_THROW(
        sign(pki, {}, kWithAttributes, serializeOpensslObject(i2d_CMS_ContentInfo, data.get())),
        OpensslException);
    // Bytes that don't parse as a CMS ContentInfo also end in OpensslException.
    EXPECT_THROW(sign(pki, {}, kWithAttributes, Bytes{0x30, 0x03, 0x02, 0x01, 0x01}),
                 OpensslException);
}

TEST_F(CmsSignTest, CoSigningWithTheSameCertificateKeepsOneCopy) {
    const Pki pki = makePki(kGostKinds[1]);
    const auto first = sign(pki, m_data, kWithAttributes);
    const auto second =
        sign(pki, {}, kWithAttributes, serializeOpensslObject(i2d_CMS_ContentInfo, first.get()));
    // CMS_get1_certs returns a new stack that the smart pointer frees; co-signing with the same
    // certificate must leave one copy of it and two signers.
    const openssl::X509StackPtr certificates(CMS_get1_certs(second.get()));
    ASSERT_EQ(sk_X509_num(certificates.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(certificates.get(), 0), pki.certificate.get()), 0);
    EXPECT_EQ(sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(second.get())), 2);
    EXPECT_EQ(certtoolVerify(second.get(), pki.caPath).status, 0);
}

TEST_F(CmsSignTest, ExtraCertificatesAreCarriedAndAPresentOneIsRefused) {
    const Pki pki = makePki(kRsaKind);
    // The stack frees its entries with X509_free, so the CA goes in as a duplicate.
    Openssl::Stack<X509> extra(X509_free);
    extra.push(X509_dup(pki.ca.get()));
    const auto cms = sign(pki, m_data, kWithAttributes, {}, DATA_FORMAT_PLAIN, extra.get());
    const openssl::X509StackPtr certificates(CMS_get1_certs(cms.get()));
    // The message carries the signer's certificate and the extra CA.
    EXPECT_EQ(sk_X509_num(certificates.get()), 2);
    // The caller keeps its list.
    EXPECT_EQ(extra.size(), 1);

    Openssl::Stack<X509> signerAgain(X509_free);
    signerAgain.push(X509_dup(pki.certificate.get()));
    // Passing the signer's own certificate again as an extra one is refused, and the OpenSSL error
    // queue must be empty after the throw.
    EXPECT_THROW(sign(pki, m_data, kWithAttributes, {}, DATA_FORMAT_PLAIN, signerAgain.get()),
                 OpensslException);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(CmsSignTest, WithoutAttributesTheSignerInfoHasNoSignedAttributes) {
    const Pki pki = makePki(kGostKinds[1]);
    const auto bare = sign(pki, m_data, kWithoutAttributes);
    // A negative count means the SignerInfo has no signed attribute set at all.
    EXPECT_LT(CMS_signed_get_attr_count(signerAt(bare.get(), 0)), 0);

    const auto timed = sign(pki, m_data, kWithAttributes);
    // The default attributes include signingTime, while CMS_NOSMIMECAP keeps SMIMECapabilities
    // out.
    EXPECT_GE(CMS_signed_get_attr_by_NID(signerAt(timed.get(), 0), NID_pkcs9_signingTime, -1), 0);
    EXPECT_LT(CMS_signed_get_attr_by_NID(signerAt(timed.get(), 0), NID_SMIMECapabilities, -1), 0);
}

namespace {

// The UTF8String of a workstation attribute after checking its value's form
// SEQUENCE { INTEGER 1, UTF8String }.
std::string versionedText(CMS_SignerInfo* signer, const char* oid) {
    // With 1 as the second argument OBJ_txt2obj accepts only the dotted numeric form; failures are
    // reported with EXPECT and the function still returns, giving "" when the attribute is
    // missing.
    const openssl::Asn1ObjectPtr type(OBJ_txt2obj(oid, 1));
    const int at = CMS_signed_get_attr_by_OBJ(signer, type.get(), -1);
    EXPECT_GE(at, 0) << oid;
    if (at < 0) {
        return "";
    }
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(signer, at);
    EXPECT_EQ(X509_ATTRIBUTE_count(attribute), 1);
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    EXPECT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE);
    // The SEQUENCE arrives as raw DER, so it is parsed again into its items; d2i advances the copy
    // in cursor, not the attribute's own pointer.
    const unsigned char* cursor = value->value.sequence->data;
    ASN1_SEQUENCE_ANY* items =
        d2i_ASN1_SEQUENCE_ANY(nullptr, &cursor, value->value.sequence->length);
    EXPECT_NE(items, nullptr);
    std::string text;
    if (items != nullptr && sk_ASN1_TYPE_num(items) == 2) {
        ASN1_TYPE* version = sk_ASN1_TYPE_value(items, 0);
        ASN1_TYPE* utf8 = sk_ASN1_TYPE_value(items, 1);
        EXPECT_EQ(ASN1_TYPE_get(version), V_ASN1_INTEGER);
        EXPECT_EQ(ASN1_INTEGER_get(version->value.integer), 1);
        EXPECT_EQ(ASN1_TYPE_get(utf8), V_ASN1_UTF8STRING);
        text.assign(reinterpret_cast<const char*>(utf8->value.utf8string->data),
                    static_cast<size_t>(utf8->value.utf8string->length));
    } else {
        ADD_FAILURE() << oid << " is not a two-element sequence";
    }
    // Frees the parsed stack and every ASN1_TYPE in it.
    sk_ASN1_TYPE_pop_free(items, ASN1_TYPE_free);
    return text;
}

}  // namespace

TEST_F(CmsSignTest, WorkstationAttributesAreVersionedTexts) {
    const std::string products = m_dir + "/products.json";
    // The product name holds quotes so the report shows whether they come out escaped.
    coretest::writeText(products,
                        R"({"products": [{"type": 2, "name": "Файрвол \"X\"", "state": 0,)"
                        R"( "timestamp": "2024-01-02", "signatureUpToDate": true}]})");
    // Points the products reader at this file just around the signing call and removes the
    // variable right after.
    setenv("TV_SECURITY_PRODUCTS_FILE", products.c_str(), 1);
    const Pki pki = makePki(kGostKinds[1]);
    const auto cms = sign(pki, m_data, kWithAttributes | CMS_DETACHED, {}, DATA_FORMAT_PLAIN,
                          nullptr, true, true);
    unsetenv("TV_SECURITY_PRODUCTS_FILE");
    CMS_SignerInfo* signer = signerAt(cms.get(), 0);
    // rfind from position 0 matches only at the start, so this checks that the text begins with
    // "DateTime:".
    EXPECT_EQ(versionedText(signer, "1.2.643.2.74.2.1.1.1").rfind("DateTime:", 0), 0u);
    const std::string report = versionedText(signer, "1.2.643.2.74.2.1.1.2");
    // The report keeps the quotes escaped as \" and is an array starting with '['.
    EXPECT_NE(report.find("Файрвол \\\"X\\\""), std::string::npos) << report;
    EXPECT_EQ(report.front(), '[');

    EXPECT_EQ(certtoolVerify(cms.get(), pki.caPath, &m_data).status, 0);
    const std::string signature =
        write("attrs.der", serializeOpensslObject(i2d_CMS_ContentInfo, cms.get()));
    // openssl's structure printout must list both attribute OIDs, so the attributes sit in the DER
    // that other tools read.
    const std::string printed =
        coretest::run("openssl cms -cmsout -print -inform DER -in '" + signature + "'");
    EXPECT_NE(printed.find("1.2.643.2.74.2.1.1.1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("1.2.643.2.74.2.1.1.2"), std::string::npos) << printed;
}

TEST_F(CmsSignTest, CadesAddsTheSigningCertificateAttributeOfTheDigest) {
    const Pki pki = makePki(kRsaKind);
    struct Case {
        const EVP_MD* md;
        int expected;
        int absent;
    };
    // With CMS_CADES the signing-certificate attribute follows the digest: SHA-256 must give the
    // V2 attribute and SHA-1 the original one, never both.
    for (const Case& c : {Case{EVP_sha256(), NID_id_smime_aa_signingCertificateV2,
                               NID_id_smime_aa_signingCertificate},
                          Case{EVP_sha1(), NID_id_smime_aa_signingCertificate,
                               NID_id_smime_aa_signingCertificateV2}}) {
        const auto cms = cmsSign(pki.certificate.get(), pki.key.get(), nullptr, m_data, {},
                                 kWithAttributes | CMS_CADES, c.md, DATA_FORMAT_PLAIN, false, false,
                                 nullptr, boost::none, nullptr);
        CMS_SignerInfo* signer = signerAt(cms.get(), 0);
        EXPECT_GE(CMS_signed_get_attr_by_NID(signer, c.expected, -1), 0);
        EXPECT_LT(CMS_signed_get_attr_by_NID(signer, c.absent, -1), 0);
        EXPECT_EQ(opensslVerify(cms.get(), pki.caPath).status, 0);
    }
    const Pki gost = makePki(kGostKinds[1]);
    // A GOST signature with CMS_CADES also gets the V2 attribute, and certtool still verifies it.
    const auto cms = sign(gost, m_data, kWithAttributes | CMS_CADES);
    EXPECT_GE(CMS_signed_get_attr_by_NID(signerAt(cms.get(), 0),
                                         NID_id_smime_aa_signingCertificateV2, -1),
              0);
    EXPECT_EQ(certtoolVerify(cms.get(), gost.caPath).status, 0);
}

TEST_F(CmsSignTest, AGivenContentTypeIsTheEncapsulatedOne) {
    const Pki pki = makePki(kRsaKind);
    // OID for the encapsulated content type; the 1 forces numeric form.
    const openssl::Asn1ObjectPtr type(OBJ_txt2obj("1.2.643.2.74.9.9", 1));
    const auto cms =
        cmsSign(pki.certificate.get(), pki.key.get(), nullptr, m_data, {}, kWithAttributes,
                EVP_sha256(), DATA_FORMAT_PLAIN, false, false, type.get(), boost::none, nullptr);
    // The eContentType is the given OID instead of the default data type, and openssl still
    // verifies the signature.
    EXPECT_EQ(OBJ_cmp(CMS_get0_eContentType(cms.get()), type.get()), 0);
    EXPECT_EQ(opensslVerify(cms.get(), pki.caPath).status, 0);
}
