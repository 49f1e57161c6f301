// OpenSSL utilities: digests equal nettle-hash/rhash over the same bytes, the failure kinds of
// the digest lookup, certificate predicates over certtool-made GOST and RSA certificates.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "support/gost-key-stub.h"
#include "support/test-folder.h"
#include "openssl/exception.h"
#include "openssl/util.h"
#include "tv/hex.h"

namespace {

std::string tempFolder() {
    return testing_support::makeTestFolder("openssl-util");
}

// Runs a shell line, returns what it wrote to standard output and makes the test fail unless it
// exits with status 0. When popen fails, the result is empty and the check fails with -1.
std::string command(const std::string& line) {
    std::string output;
    FILE* pipe = popen(line.c_str(), "r");
    char buffer[512];
    size_t got = 0;
    while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0) << line;
    return output;
}

// The digest an outside tool prints for a file, as lower-case hex without blanks.
std::string oracleDigest(const std::string& tool, const std::string& file) {
    // The file name is put in single quotes for the shell.
    std::string out = command(tool + " '" + file + "'");
    // For nettle-hash, the text after the first ':' up to the last blank is kept. For other tools,
    // such as rhash, the text before the first blank is kept.
    if (tool.rfind("nettle-hash", 0) == 0) {
        out = out.substr(out.find(':') + 1);
        out = out.substr(0, out.rfind(' '));
    } else {
        out = out.substr(0, out.find(' '));
    }
    std::string hex;
    // Keeps only hex digits, lower-cased, so blanks and line ends in the tool's output drop out.
    for (const char c : out) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return hex;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    return tv::hex::encode(bytes);
}

// Loads a PEM certificate from the test data folder; a missing file or unreadable PEM fails the
// test.
openssl::X509Ptr load(const std::string& name) {
    const std::string path = std::string(testing_support::certificateDataDir()) + "/" + name;
    FILE* file = std::fopen(path.c_str(), "r");
    EXPECT_NE(file, nullptr) << path;
    openssl::X509Ptr certificate(PEM_read_X509(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    EXPECT_TRUE(certificate) << path;
    return certificate;
}

class OpensslUtil : public ::testing::Test {
protected:
    // Runs once for the whole suite, before its first test.
    static void SetUpTestSuite() { testing_support::installGostKeyStub(); }
    // Clears the error queue after each test, so errors queued by one test do not reach the next.
    void TearDown() override { ERR_clear_error(); }
};

TEST_F(OpensslUtil, DataDigestEqualsNettle) {
    const std::string folder = tempFolder();
    std::string large(100000, '\0');
    for (size_t i = 0; i < large.size(); ++i) {
        // Each byte is i * 7 modulo 256, so the 100000 bytes are not all the same.
        large[i] = static_cast<char>(i * 7);
    }
    // The cases include empty data, whose digest must also be 32 bytes.
    for (const std::string& data : {std::string("abc"), std::string(), large}) {
        const std::string file = folder + "/data";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the tool reads it.
        std::ofstream(file, std::ios::binary) << data;
        const auto digest = dataDigest(
            NID_sha256, reinterpret_cast<const unsigned char*>(data.data()), data.size());
        EXPECT_EQ(digest.size(), 32u);
        EXPECT_EQ(toHex(digest), oracleDigest("nettle-hash -a sha256", file)) << data.size();
    }
}

TEST_F(OpensslUtil, CertificateDigestIsTheDigestOfItsDer) {
    const std::string folder = tempFolder();
    for (const char* name : {"gost-ca.pem", "rsa-ee.pem"}) {
        const openssl::X509Ptr certificate = load(name);
        const std::string der = folder + "/cert.der";
        // The openssl command writes the certificate's DER form, the bytes the outside tools hash.
        command(std::string("openssl x509 -in '") + testing_support::certificateDataDir() + "/" +
                name + "' -outform DER -out '" + der + "'");
        EXPECT_EQ(toHex(certificateDigest(NID_sha256, certificate.get())),
                  oracleDigest("nettle-hash -a sha256", der))
            << name;
        EXPECT_EQ(toHex(certificateDigest(NID_sha1, certificate.get())),
                  oracleDigest("rhash --sha1", der))
            << name;
    }
}

TEST_F(OpensslUtil, GostDigestsEqualNettleAndRhash) {
    const std::string folder = tempFolder();
    const std::string file = folder + "/data";
    for (const std::string& data : {std::string("abc"), std::string(), std::string(1000, 'x')}) {
        std::ofstream(file, std::ios::binary) << data;
        const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
        const auto digest512 = dataDigest(NID_id_GostR3411_2012_512, bytes, data.size());
        EXPECT_EQ(digest512.size(), 64u);
        // The 512-bit digest is checked against both tools; the 256-bit digest only against rhash.
        EXPECT_EQ(toHex(digest512), oracleDigest("nettle-hash -a streebog512", file));
        EXPECT_EQ(toHex(digest512), oracleDigest("rhash --gost12-512", file));
        EXPECT_EQ(toHex(dataDigest(NID_id_GostR3411_2012_256, bytes, data.size())),
                  oracleDigest("rhash --gost12-256", file));
    }
    const openssl::X509Ptr certificate = load("gost512-ca.pem");
    const std::string der = folder + "/cert.der";
    command(std::string("openssl x509 -in '") + testing_support::certificateDataDir() +
            "/gost512-ca.pem' -outform DER -out '" + der + "'");
    const auto digest = certificateDigest(NID_id_GostR3411_2012_512, certificate.get());
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(toHex(digest), oracleDigest("nettle-hash -a streebog512", der));
    // A successful GOST digest must leave no OpenSSL error queued.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OpensslUtil, DigestLookupFailures) {
    const openssl::X509Ptr certificate = load("rsa-ca.pem");
    const unsigned char byte = 0;
    // A known object that is not a digest: the lookup queues nothing.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { certificateDigest(NID_commonName, certificate.get()); },
             [&] { dataDigest(NID_commonName, &byte, 1); }}) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const OpensslException&) {
            ADD_FAILURE() << "expected RuntimeException";
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "Openssl error equals 0");
        }
    }
    // A NID OpenSSL does not know: once objects have been added at run time (as the engine
    // does), the name lookup queues an error, which the exception takes.
    OBJ_create("1.3.6.1.4.1.99999.1", "tvTestObject", "Tavinel test object");
    // 99999 is an unknown NID, so the lookup fails.
    EXPECT_THROW(certificateDigest(99999, certificate.get()), OpensslException);
    EXPECT_THROW(dataDigest(99999, &byte, 1), OpensslException);
    // The exceptions have emptied the queue.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OpensslUtil, CertificatePredicates) {
    struct Case {
        const char* name;
        bool gost;
        bool selfSigned;
        bool ca;
    };
    // Each case states, for one file, whether it has a GOST key, is self-signed and is a CA; the
    // files cover a CA, an intermediate, an end entity and a self-signed end entity.
    const Case cases[] = {
        {"gost-ca.pem", true, true, true},   {"gost512-ca.pem", true, true, true},
        {"gost01-ca.pem", true, true, true}, {"gost-int.pem", true, false, true},
        {"gost-ee.pem", true, false, false}, {"gost-self-ee.pem", true, true, false},
        {"rsa-ca.pem", false, true, true},   {"rsa-ee.pem", false, false, false},
    };
    for (const Case& c : cases) {
        const openssl::X509Ptr certificate = load(c.name);
        EXPECT_EQ(isGostKey(certificate.get()), c.gost) << c.name;
        EXPECT_EQ(isSelfSigned(certificate.get()), c.selfSigned) << c.name;
        EXPECT_EQ(isCa(certificate.get()), c.ca) << c.name;
    }
    const openssl::X509Ptr broken = load("gost-bad-key.pem");
    // A certificate whose key cannot be read makes isGostKey throw instead of answering false.
    EXPECT_THROW(isGostKey(broken.get()), OpensslException);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(OpensslUtil, ExceptionKeepsLibraryAndReason) {
    // The TLS context keeper recognises a key that does not match its certificate this way.
    const openssl::X509Ptr certificate = load("rsa-ca.pem");
    // A freshly made RSA key, which cannot match the certificate's key.
    const openssl::EvpPkeyPtr otherKey(EVP_RSA_gen(1024));
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(context, nullptr);
    // The call returns 0 and queues the SSL key-mismatch error that the exception must pick up.
    ASSERT_EQ(SSL_CTX_use_cert_and_key(context, certificate.get(), otherKey.get(), nullptr, 1), 0);
    // The code is read before the throw, because the exception's constructor empties the queue.
    const unsigned long queued = ERR_peek_last_error();
    try {
        THROW_OPENSSL_EXCEPTION();
    } catch (const OpensslException& e) {
        EXPECT_EQ(e.code(), queued);
        EXPECT_EQ(e.lib(), ERR_LIB_SSL);
        EXPECT_EQ(e.reason(), SSL_R_PRIVATE_KEY_MISMATCH);
        EXPECT_STRNE(e.what(), "");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    SSL_CTX_free(context);
}

TEST_F(OpensslUtil, ReadsPemCertificates) {
    // The markers are right but the body is not base64, so reading must fail with an OpenSSL
    // error.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    EXPECT_THROW(readPemCertificate(pem.data(), pem.size()), OpensslException);
    std::ifstream file(std::string(testing_support::certificateDataDir()) + "/gost-ca.pem");
    const std::string good((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    const openssl::X509Ptr certificate = readPemCertificate(good.data(), good.size());
    // X509_cmp gives 0 when the certificate read from memory equals the one loaded from the file.
    EXPECT_EQ(X509_cmp(certificate.get(), load("gost-ca.pem").get()), 0);
}

}  // namespace
