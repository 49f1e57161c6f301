// The error family: real OpenSSL, token-library and engine errors turned into page codes, and
// verification results turned into classes.
#include <gtest/gtest.h>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/exception/get_error_info.hpp>

#include <functional>
#include <string>

#include "Exception.h"
#include "err.h"
#include "gost_err.h"
#include "libp11.h"
#include "support/test_rsa_keys.h"
#include "support/test_util.h"
#include "tv/openssl_handles.h"

namespace {

// Runs a failing OpenSSL step and turns the error it left into an OpensslException.
int codeAfter(const std::function<void()>& failingStep) {
    // Clearing first means any error seen after the step was left by the step alone, not by an
    // earlier case or by setup.
    ERR_clear_error();
    failingStep();
    // ERR_peek_last_error reads the newest entry without removing it, so the failure is confirmed
    // while the queue stays intact for the exception to read.
    EXPECT_NE(ERR_peek_last_error(), 0UL) << "the step left no error";
    // A default-constructed OpensslException takes its code from what the step left in the queue;
    // the check after it shows that it also consumes every entry, so nothing reaches the next
    // case.
    const OpensslException exception;
    EXPECT_EQ(ERR_peek_error(), 0UL) << "the queue must be empty afterwards";
    return exception.errorCode();
}

openssl::EvpPkeyPtr rsaKey() {
    return coretest::testRsaKey();
}

// Builds a self-signed certificate from `key`: serial 7, subject and issuer both CN=errors, valid
// from now for 3600 seconds, and signed with SHA-256 by the key it carries.
openssl::X509Ptr selfSigned(EVP_PKEY* key) {
    openssl::X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("errors"), -1, -1, 0);
    // Copying the subject into the issuer makes the certificate its own issuer, so the CMS and
    // key-check cases need no second certificate.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return cert;
}

}  // namespace

// Each case leaves a real error from OpenSSL, libp11 or the engine, and codeAfter turns it into
// the page code the table expects.
TEST(OpensslExceptionTest, RealErrorsMapToPageCodes) {
    const auto key = rsaKey();
    ASSERT_TRUE(key);
    const auto cert = selfSigned(key.get());
    ASSERT_TRUE(cert);

    // `name` labels a failing row, `step` must leave at least one error queued, and `code` is the
    // errorCode() expected for it.
    struct Case {
        const char* name;
        std::function<void()> step;
        int code;
    };
    // The cases that capture by reference use `key` and `cert` from above, which live until the
    // loop has run.
    const Case cases[] = {
        {"d2i_X509 on garbage (ASN1 default row)",
         [] {
             // These bytes are too short for a whole certificate, so the DER parser fails.
             const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
             const unsigned char* cursor = garbage;
             // d2i_X509 returns null on failure, and X509_free accepts null, so the result is
             // released in either case.
             X509_free(d2i_X509(nullptr, &cursor, sizeof garbage));
         },
         33},
        {"PEM with broken Base64",
         [] {
             // "!" lies outside the Base64 alphabet, so the begin line is found and then the body
             // fails to decode. The table maps this to 32, not to the PEM default.
             const char pem[] =
                 "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n";
             // A length of -1 makes BIO_new_mem_buf read the string up to its terminating zero.
             const openssl::BioPtr bio(BIO_new_mem_buf(pem, -1));
             X509_free(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
         },
         32},
        {"PEM without a start line (PEM default row)",
         [] {
             // Without a BEGIN line the reader reaches the end of the input and reports that no
             // start line was found, which maps to 34.
             const openssl::BioPtr bio(BIO_new_mem_buf("not pem at all\n", -1));
             X509_free(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
         },
         34},
        {"CMS certificate already present",
         [&] {
             const char data[] = "data";
             const openssl::BioPtr in(BIO_new_mem_buf(data, -1));
             // Signing already puts `cert` into the signed data, so the next line's CMS_add1_cert
             // finds it present and queues an error.
             CMS_ContentInfo* cms = CMS_sign(cert.get(), key.get(), nullptr, in.get(), CMS_BINARY);
             // An ASSERT inside a void lambda returns from the lambda only, not from the test.
             ASSERT_NE(cms, nullptr);
             CMS_add1_cert(cms, cert.get());
             CMS_ContentInfo_free(cms);
         },
         91},
        {"X509 key values mismatch",
         [&] {
             const auto other = rsaKey();
             // X509_check_private_key compares the certificate's public key with `other` and
             // queues a key-values-mismatch error when they differ; the case expects 20.
             X509_check_private_key(cert.get(), other.get());
         },
         20},
        {"time-stamp response without a token",
         [] {
             // This response has the status "rejection" and carries no token, so verifying it,
             // even with an empty context, must fail.
             TS_RESP* response = TS_RESP_new();
             TS_STATUS_INFO* status = TS_STATUS_INFO_new();
             TS_STATUS_INFO_set_status(status, TS_STATUS_REJECTION);
             TS_RESP_set_status_info(response, status);
             TS_STATUS_INFO_free(status);
             TS_VERIFY_CTX* verify = TS_VERIFY_CTX_new();
             TS_RESP_verify_response(verify, response);
             TS_VERIFY_CTX_free(verify);
             TS_RESP_free(response);
         },
         170},
        {"provider bad decrypt (wrong key)",
         [] {
             // The keys differ only in their first byte (the rest are zero by aggregate
             // initialization), and the IV is all zeros. Decrypting under key2 what key1 sealed is
             // the wrong-key case.
             unsigned char key1[32] = {1}, key2[32] = {2}, iv[16] = {};
             unsigned char plain[16] = {}, sealed[48], opened[48];
             int length = 0, total = 0;
             const openssl::EvpCipherCtxPtr enc(EVP_CIPHER_CTX_new());
             EVP_EncryptInit_ex(enc.get(), EVP_aes_256_cbc(), nullptr, key1, iv);
             EVP_EncryptUpdate(enc.get(), sealed, &length, plain, sizeof plain);
             // With CBC padding, 16 plain bytes seal to 32 bytes: the Update output plus a full
             // padding block from Final. The 48-byte buffers leave room for this.
             EVP_EncryptFinal_ex(enc.get(), sealed + length, &total);
             // `total` becomes the whole ciphertext length: the Final bytes plus the Update bytes,
             // 16 + 16 = 32.
             total += length;
             const openssl::EvpCipherCtxPtr dec(EVP_CIPHER_CTX_new());
             EVP_DecryptInit_ex(dec.get(), EVP_aes_256_cbc(), nullptr, key2, iv);
             EVP_DecryptUpdate(dec.get(), opened, &length, sealed, total);
             // Padding is checked only in the final call. Here the block decrypted under the wrong
             // key does not carry valid padding, and the provider reports bad decrypt, which maps
             // to 167.
             EVP_DecryptFinal_ex(dec.get(), opened + length, &length);
         },
         167},
        {"token library cannot load a module",
         [] {
             PKCS11_CTX* ctx = PKCS11_CTX_new();
             // libp11 cannot load a module path that does not exist and queues its load-module
             // reason, which maps to 14.
             PKCS11_CTX_load(ctx, "/nonexistent/libmodule.so");
             PKCS11_CTX_free(ctx);
         },
         14},
        {"token library reason without a row", [] { P11err(0, P11_R_NO_KEY_ID); }, 1},
        {"token library passes CKR_PIN_INCORRECT", [] { P11err_rv(0, CKR_PIN_INCORRECT); }, 17},
        {"engine reason pkcs11 pin incorrect",
         [] { TVGEerr(0, ckr_to_tvge_reason(CKR_PIN_INCORRECT)); }, 17},
        {"engine reason 128 has no row", [] { TVGEerr(0, 128); }, 1},
        {"GOST algorithm library has no rows", [] { GOSTerr(0, GOST_R_INVALID_PARAMSET); }, 1},
    };
    // Each step runs through codeAfter separately. The queue is cleared before a step and checked
    // empty after it, so one row's error cannot reach the next row.
    for (const Case& c : cases) {
        EXPECT_EQ(codeAfter(c.step), c.code) << c.name;
    }
}

TEST(OpensslExceptionTest, ExpiredCertificateFromCerttoolVerifiesAs45) {
    // makeTestFolder returns an empty string when it fails, which the next line checks.
    const std::string dir = coretest::makeTestFolder("errors");
    ASSERT_FALSE(dir.empty());
    // A certtool template for a self-signed CA certificate whose validity window lies wholly in
    // the past.
    coretest::writeText(dir + "/tmpl",
                        "cn = expired\nca\ncert_signing_key\n"
                        "activation_date = \"2001-01-01 00:00:00 UTC\"\n"
                        "expiration_date = \"2002-01-01 00:00:00 UTC\"\n");
    ASSERT_TRUE(coretest::writeTestRsaKey(dir + "/k.pem"));
    // Running in the folder lets the relative names k.pem, tmpl and c.pem resolve there.
    const auto made = coretest::runCommand("cd '" + dir +
                                           "' && certtool --generate-self-signed --load-privkey "
                                           "k.pem --template tmpl --outfile c.pem");
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string pem = coretest::readText(dir + "/c.pem");
    // BIO_new_mem_buf takes an int length, hence the cast from size().
    const openssl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    const openssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert);
    const openssl::X509StorePtr store(X509_STORE_new());
    // The certificate is its own trust anchor, so the only check left to fail is its validity
    // period.
    X509_STORE_add_cert(store.get(), cert.get());
    const openssl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    // The untrusted chain is null, so the chain to verify is the certificate alone.
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    // X509_verify_cert returns 1 only on success.
    ASSERT_NE(X509_verify_cert(ctx.get()), 1);
    try {
        // processX509Error throws the exception class that matches the verify result held by the
        // context.
        processX509Error(X509_STORE_CTX_get_error(ctx.get()));
    } catch (const X509CertHasExpiredException& e) {
        EXPECT_EQ(e.errorCode(), 45);
        EXPECT_STREQ(e.what(), "Certificate has expired");
    }
    // This removes the folder with the key, the template and the certificate.
    coretest::run("rm -rf '" + dir + "'");
}

TEST(OpensslExceptionTest, PackedValuesWithoutRowsAndTheEmptyQueue) {
    // A system error (top bit set) and the empty queue both give 1 and keep OpenSSL's text.
    const OpensslException system(0x80000002UL);
    EXPECT_EQ(system.errorCode(), 1);
    // The queue is emptied so that the default-constructed exception below finds nothing to read.
    ERR_clear_error();
    const OpensslException empty;
    EXPECT_EQ(empty.errorCode(), 1);
    char text[256];
    // OpenSSL's own text for error value 0 is the message the empty case must carry.
    ERR_error_string_n(0, text, sizeof text);
    EXPECT_STREQ(empty.what(), text);
    // Any PEM reason but 100 takes the PEM default; the reason keeps OpenSSL's flag bits.
    EXPECT_EQ(OpensslException(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_BAD_BASE64_DECODE)).errorCode(), 32);
    EXPECT_EQ(OpensslException(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)).errorCode(), 34);
    EXPECT_EQ(OpensslException(ERR_PACK(ERR_LIB_TS, 0, TS_R_INVALID_NULL_POINTER)).errorCode(), 2);
    // Reason 100 under RSA, not PEM, gives the fallback 1, so a row matches on the library as well
    // as the reason.
    EXPECT_EQ(OpensslException(ERR_PACK(ERR_LIB_RSA, 0, 100)).errorCode(), 1);
    // Loads libp11's error strings, which the message check on the next lines depends on.
    ERR_load_PKCS11_strings();
    // libp11's library number comes from ERR_libp11_lib() at run time, not from a constant.
    const OpensslException load(ERR_PACK(ERR_libp11_lib(), 0, P11_R_LOAD_MODULE_ERROR));
    EXPECT_EQ(load.errorCode(), 14);
    EXPECT_NE(std::string(load.what()).find("Unable to load PKCS#11 module"), std::string::npos);
}

TEST(ProcessX509ErrorTest, EveryVerifyResultThrowsItsClass) {
    struct Row {
        int result;
        int code;
    };
    std::vector<Row> rows;
// An X-macro: each TV_EXCEPTION_LIST entry with a nonzero verify result becomes a row of that
// result and its code. Entries with result 0 have no verify result to test.
#define TV_ROW(Name, Code, VerifyResult, Text) \
    if (VerifyResult != 0) {                   \
        rows.push_back({VerifyResult, Code});  \
    }
    TV_EXCEPTION_LIST(TV_ROW)
#undef TV_ROW
    // Results without a class of their own, and the ones OpenSSL names but the table skips.
    for (const int other : {0, 1, 24, 80, 55, -1, 100000}) {
        // Each of these values falls back to code 13.
        rows.push_back({other, 13});
    }
    // There are 53 rows from the list plus the 7 fallback values. An entry added to the list with
    // a verify result changes this count.
    ASSERT_EQ(rows.size(), 53u + 7u);
    for (const Row& row : rows) {
        try {
            processX509Error(row.result);
            ADD_FAILURE() << "no throw for " << row.result;
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), row.code) << "verify result " << row.result;
            // A throw_line entry shows the exception was thrown with its source location attached.
            EXPECT_NE(boost::get_error_info<boost::throw_line>(e), nullptr);
        }
    }
    // The names follow OpenSSL's: result 10 is X509_V_ERR_CERT_HAS_EXPIRED.
    EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, 10);
    EXPECT_THROW(processX509Error(X509_V_ERR_CERT_HAS_EXPIRED), X509CertHasExpiredException);
    EXPECT_THROW(processX509Error(X509_V_ERR_INVALID_CA), X509InvalidCaException);
    EXPECT_THROW(processX509Error(X509_V_ERR_CRL_PATH_VALIDATION_ERROR),
                 X509CrlPathValidationErrorException);
}

TEST(ExceptionTest, CommentsTravelWithTheThrowAndThePageSeesTheCode) {
    try {
        // Values added with `<<` travel inside the exception object, and get_error_info reads them
        // back by their tag type.
        BOOST_THROW_EXCEPTION(BadParamsException()
                              << tag_comment("Wrong hash algorithm") << tag_cert_handle("00:11"));
    } catch (const Exception& e) {
        EXPECT_EQ(e.errorCode(), 2);
        // what() gives the class's fixed text; the comment stays separate in tag_comment.
        EXPECT_STREQ(e.what(), "Bad parameters");
        // get_error_info returns null when the tag is absent, so this is checked before the
        // dereference.
        ASSERT_NE(boost::get_error_info<tag_comment>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<tag_comment>(e), "Wrong hash algorithm");
        EXPECT_EQ(*boost::get_error_info<tag_cert_handle>(e), "00:11");
        EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    }
}
