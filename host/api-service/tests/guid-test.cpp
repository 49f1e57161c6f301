// GUIDs against nettle's Streebog-512 and the coreutils base64 encoder as outside oracles.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "api-exception.h"
#include "guid.h"
#include "support/test-certificate.h"
#include "support/test-folder.h"

namespace {

// A fresh folder under the test area, removed when the test ends.
class TempDir {
public:
    // Each test gets its own folder, and the destructor removes it with everything written into
    // it.
    TempDir() : m_path(testing_support::makeTestFolder("guid")) {}
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The temporary stream writes the bytes unchanged and closes at the end of the statement, so the
// file is complete before the oracle reads it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// base64 of nettle-hash's Streebog-512 over the concatenation of files.
std::string oracle(const std::string& files) {
    // Several paths may be given; cat joins them in that order, so the digest covers their
    // concatenation. --raw gives the binary digest, and base64 -w0 prints it on one line with no
    // newline.
    const std::string command = "cat " + files + " | nettle-hash -a streebog512 --raw | base64 -w0";
    // pclose runs as the deleter when the function returns.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string out;
    char buffer[256];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) {
        out.append(buffer, got);
    }
    return out;
}

// identity is the exact byte string the test expects makeTokenGuid to hash.
struct TokenCase {
    const char* manufacturer;
    const char* model;
    const char* serial;
    const char* identity;
};

TEST(Guid, TokenGuidsMatchNettle) {
    const TempDir temp;
    const std::string& dir = temp.path();
    // Each field is prefixed by its byte length and "#": "Maker" gives "5#Maker", and the six
    // Cyrillic letters, two bytes each in UTF-8, give 12. The prefixes keep ("A#B", "7") apart
    // from ("A", "B#7").
    const TokenCase cases[] = {
        {"Maker", "M2", "1234", "5#Maker#2#M2#4#1234"},
        {"", "", "", "0##0##0#"},
        {"Morvik Co.", "A#B", "7", "10#Morvik Co.#3#A#B#1#7"},
        {"Morvik Co.", "A", "B#7", "10#Morvik Co.#1#A#3#B#7"},
        {"Морвик", "ONYX", "0001", "12#Морвик#4#ONYX#4#0001"},
    };
    std::vector<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        writeFile(dir + "/t", c.identity);
        const std::string guid = makeTokenGuid(c.manufacturer, c.model, c.serial);
        EXPECT_EQ(guid, "1#" + oracle(dir + "/t"));
        // The 64-byte digest encodes to 88 base64 characters. Since 64 = 21 × 3 + 1, the last
        // group is padded with "==" at positions 88 and 89, after the two-character "1#" prefix.
        EXPECT_EQ(guid.size(), 90u);
        EXPECT_EQ(guid.substr(88), "==");
        // Every GUID must differ from each one computed before it.
        for (const auto& other : seen) {
            EXPECT_NE(guid, other);
        }
        seen.push_back(guid);
    }
}

TEST(Guid, CertificateGuidsMatchNettle) {
    const TempDir temp;
    const std::string& dir = temp.path();
    const auto cert = testing_support::makeSelfSignedCertificate("guid test");
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which OPENSSL_free releases below.
    const int length = i2d_X509(cert.get(), &der);
    ASSERT_GT(length, 0);
    writeFile(dir + "/der", std::string(reinterpret_cast<char*>(der), size_t(length)));
    OPENSSL_free(der);
    // Stores the raw digest of the DER in d, so the token-certificate oracle hashes that digest
    // followed by the token GUID text.
    std::system(
        ("cat '" + dir + "/der' | nettle-hash -a streebog512 --raw > '" + dir + "/d'").c_str());

    const std::string trusted = makeTrustedCertGuid(cert.get());
    EXPECT_EQ(trusted, "1#1#" + oracle(dir + "/der"));
    // "1#1#" plus 88 base64 characters gives 92.
    EXPECT_EQ(trusted.size(), 92u);

    const std::string tokenGuid = makeTokenGuid("Maker", "M2", "1234");
    writeFile(dir + "/g", tokenGuid);
    const std::string onToken = makeTokenCertGuid(cert.get(), tokenGuid);
    EXPECT_EQ(onToken, "1#2#" + oracle(dir + "/d " + dir + "/g"));
    EXPECT_EQ(onToken.size(), 92u);
    // Changing only the token's serial must change the certificate's GUID on the token.
    EXPECT_NE(onToken, makeTokenCertGuid(cert.get(), makeTokenGuid("Maker", "M2", "1235")));
}

TEST(Guid, ThrowApiException) {
    try {
        throwApiException(api::ErrorCode::wrongPin);
    } catch (const api::Exception& e) {
        EXPECT_EQ(e.code, api::ErrorCode::wrongPin);
        // Without a text, additionalInfo stays empty.
        EXPECT_EQ(e.additionalInfo, "");
        EXPECT_STREQ(e.what(),
                     "TException - service has thrown: Exception(code=wrongPin, "
                     "additionalInfo=)");
    }
    try {
        // A code without a name appears in what() as its number.
        throwApiException(static_cast<api::ErrorCode::type>(7), "PKCS11: CKR_PIN_INCORRECT");
    } catch (const api::Exception& e) {
        EXPECT_STREQ(e.what(),
                     "TException - service has thrown: Exception(code=7, "
                     "additionalInfo=PKCS11: CKR_PIN_INCORRECT)");
    }
}

}  // namespace
