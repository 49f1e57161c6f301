// The page token of the signing tests with the keys the envelope, derive and raw-signature tests
// also need: a GOST 2012-512 exchange key pair (03) and the RFC 7836 key of party A (07), stored
// before the plug-in starts.
#pragma once

#include "TokenPageFixture.h"
#include "support/core_token_fixture.h"

#include <string>

namespace pagetest {

class TokenOpsPageTest : public TokenPageTest {
protected:
    static void SetUpTestSuite() {
        buildToken();
        util("gen-gost --slot 0 --pin " + std::string(kUserPin) +
             " --type 2012-512 --id 03 --exchange --cert 'page key 03' --cert-out '" +
             path("03.pem") + "'");
        ASSERT_TRUE(coretest::storeGostKey(
            TV_SOFTTOKEN_MODULE,
            {coretest::hexBytes(coretest::kRfcPrivateA), coretest::hexBytes(coretest::kRfcPublicA),
             "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3", true},
            coretest::kRfcVkoId));
        startPlugin();
    }

    // The certificate of a key's id.
    static openssl::X509Ptr certificate(const std::string& id) {
        return coretest::readPemCertificate(path(id + ".pem"));
    }
};

}  // namespace pagetest
