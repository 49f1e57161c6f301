// TokenCert keeps its own certificate reference and its own copy of the id.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "support/gost-key-stub.h"
#include "token-cert.h"

namespace {

TEST(TokenCert, OwnsItsReferenceAndIdCopy) {
    testing_support::installGostKeyStub();
    const std::string path = std::string(testing_support::certificateDataDir()) + "/gost-ee.pem";
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(certificate, nullptr);
    const openssl::X509Ptr expected(X509_dup(certificate));

    std::vector<unsigned char> id = {0x01, 0x02};
    const TokenCert tokenCert(certificate, id);
    id[0] = 0x7f;
    X509_free(certificate);  // the caller's reference goes right away

    EXPECT_EQ(tokenCert.id(), (std::vector<unsigned char>{0x01, 0x02}));
    EXPECT_EQ(X509_cmp(tokenCert.x509(), expected.get()), 0);
}

}  // namespace
