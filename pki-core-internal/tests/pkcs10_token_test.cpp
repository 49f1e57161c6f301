// PKCS#10 requests signed with key pairs on the software token through the token access library
// (GOST through the tvgost engine, RSA through the library's RSA method): certtool verifies them.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>

#include <string>

#include "Pkcs10Request.h"
#include "libp11.h"
#include "support/openssl_setup.h"
#include "support/softtoken_fixture.h"
#include "support/test_util.h"

namespace {

// Fixture on top of the software-token fixture. It prepares OpenSSL before the token fixture
// starts and adds a lookup of a private key by a one-byte id.
class Pkcs10TokenTest : public p11test::SoftTokenTest {
protected:
    void SetUp() override {
        // An assertion failure in SetUp ends it before the base fixture runs, so no token work
        // happens without a prepared OpenSSL.
        ASSERT_TRUE(coretest::prepareOpenssl());
        p11test::SoftTokenTest::SetUp();
    }

    // The OpenSSL key of the token key with the one-byte id, after logging in.
    EVP_PKEY* tokenKey(unsigned char id) {
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        // A failed enumeration is only recorded with EXPECT, so the lookup below still runs and
        // the caller's ASSERT_NE catches a missing key.
        EXPECT_EQ(PKCS11_enum_keys(m_slot->token, &keys, &count), 0);
        PKCS11_KEY* key = PKCS11_find_key_by_id(m_slot->token, &id, 1);
        // Returns nullptr when no key has the id.
        return key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    }
};

}  // namespace

// Three keys go onto slot 0 through the utility: two generated GOST 2012 keys of 256 and 512 bits
// under ids 01 and 02, and the RSA test key imported under id 03. Each key signs a request with
// its matching digest, and certtool must verify the self signature.
TEST_F(Pkcs10TokenTest, TokenKeysSignRequestsThatCerttoolVerifies) {
    const openssl::EvpPkeyPtr rsa = coretest::testRsaKey();
    // import-key reads the RSA key from a file, so it is written to the test folder first.
    ASSERT_TRUE(coretest::writePrivateKey(rsa.get(), m_dir + "/rsa.key"));
    const std::string pin = std::string(" --pin ") + p11test::kUserPin;
    util("gen-gost --slot 0" + pin + " --type 2012-256 --id 01 --label g256");
    util("gen-gost --slot 0" + pin + " --type 2012-512 --id 02 --label g512");
    util("import-key --slot 0" + pin + " --file '" + m_dir + "/rsa.key' --id 03 --label rsa");
    // Loading and login follow the three util calls, so the token the library opens already holds
    // ids 01 to 03.
    load();
    loginUser();

    struct Kind {
        unsigned char id;
        int digest;
    };
    for (const Kind& kind : {Kind{1, NID_id_GostR3411_2012_256}, Kind{2, NID_id_GostR3411_2012_512},
                             Kind{3, NID_sha256}}) {
        EVP_PKEY* key = tokenKey(kind.id);
        // The id is cast to int so a failure prints a number, not a raw character.
        ASSERT_NE(key, nullptr) << int(kind.id);
        Pkcs10Request request;
        request.addSubjectEntry("CN", "token key " + std::to_string(kind.id));
        request.addSubjectEntry("INN", "007712345678");
        request.addKeyUsage({"digitalSignature"}, true);
        request.addUsagePeriod({1700000000, 1900000000});
        request.sign(key, kind.digest);
        // One file per key, for example id 2 gives token2.pem.
        const std::string path = m_dir + "/token" + std::to_string(kind.id) + ".pem";
        coretest::writeText(path, request.encode(Pkcs10RequestBase::PEM));
        const std::string info = p11test::run("certtool --crq-info --infile '" + path + "'");
        // On failure the whole certtool output is printed.
        EXPECT_NE(info.find("Self signature: verified"), std::string::npos) << info;
    }
}
