// tvgost-token's PIN source: an unset or empty TVGOST_PIN stops the tool before any login, so the
// token's tries stay as they were; read back through the token library.
#include <gtest/gtest.h>

#include <string>

#include "libp11.h"
#include "support/shell_helpers.h"
#include "support/softtoken_fixture.h"

namespace {

using TokenToolPin = p11test::SoftTokenTest;

TEST_F(TokenToolPin, AnUnsetOrEmptyPinIsRefusedBeforeAnyLogin) {
    const std::string module = " --module " TV_SOFTTOKEN_MODULE " --id 01";
    const std::string input = m_dir + "/in";
    p11test::run("echo data > '" + input + "'");
    const struct {
        const char* environment;
        const char* message;
    } cases[] = {
        {"env -u TVGOST_PIN", "TVGOST_PIN is not set"},
        {"env TVGOST_PIN=", "TVGOST_PIN is empty (empty_pin)"},
    };
    for (const auto& c : cases) {
        for (const std::string& command :
             {"sign" + module + " --in '" + input + "' --out '" + m_dir + "/sig'",
              "keygen" + module + " --type gost2012_256 --pubout '" + m_dir + "/pub.pem'"}) {
            SCOPED_TRACE(std::string(c.environment) + " " + command);
            const p11test::RunResult result =
                p11test::runCommand(std::string(c.environment) + " " TVGOST_TOKEN " " + command);
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        }
    }
    load();
    PKCS11_token_info_ex_st info{};
    ASSERT_EQ(PKCS11_get_token_info_ex(m_slot, &info), 0);
    EXPECT_EQ(info.userRetriesLeft, 10u);
}

}  // namespace
