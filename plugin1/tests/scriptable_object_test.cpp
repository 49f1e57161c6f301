// npQuorvex's scriptable object: the page API it registers (the same as npTavinelPlugin's), its
// properties and read-only constants.
#include "PageFixture.h"

#include "plugin1/QuorvexApi.h"

#include <algorithm>
#include <cctype>

namespace {

using State = FB::ScriptCall::State;

class ScriptableObjectTest : public ::testing::Test {
protected:
    Page<plugin1::QuorvexImpl> page;
};

// That npTavinelPlugin registers the same members and constant values is checked across both
// plug-ins in tests/integration/plugins.
TEST_F(ScriptableObjectTest, RegistersThePageApi) {
    size_t constants = 0;
    size_t methods = 0;
    for (const std::string& name : page.api->getMemberNames()) {
        methods += page.api->HasMethod(name) ? 1 : 0;
        if (std::isupper(static_cast<unsigned char>(name[0]))) {
            ++constants;
        }
    }
    EXPECT_EQ(constants, 87u);
    // The 48 page methods beside the standard toString, getAttribute and setAttribute.
    EXPECT_EQ(methods, 48u + 3u);
    EXPECT_EQ(describe(page.api->getAttribute("ENUMERATE_DEVICES_EVENTS")), "2");
    EXPECT_EQ(page.api->getAttribute("CERT_CATEGORY_USER").typeName(), "int");
}

TEST_F(ScriptableObjectTest, PropertiesAndConstantsAreReadOnly) {
    const auto version = FB::ScriptCall::get(page.api, "version");
    EXPECT_EQ(describe(version->value()), "\"4.10.1.0\"");
    FB::setPropertyByName(page.api, "version", "9.9");
    EXPECT_EQ(describe(FB::ScriptCall::get(page.api, "version")->value()), "\"4.10.1.0\"");

    // Every read of "errorCodes" is the same object, holding the page's error codes.
    const FB::JSAPIPtr codes =
        FB::ScriptCall::get(page.api, "errorCodes")->value().convert_cast<FB::JSAPIPtr>();
    ASSERT_TRUE(codes);
    EXPECT_EQ(FB::ScriptCall::get(page.api, "errorCodes")->value().convert_cast<FB::JSAPIPtr>(),
              codes);
    EXPECT_EQ(describe(FB::ScriptCall::get(codes, "PIN_INCORRECT")->value()), "17");
    EXPECT_EQ(describe(FB::ScriptCall::get(codes, "BF_TOO_MANY_FILES")->value()), "190");

    const auto refused = FB::ScriptCall::run([&]() {
        FB::setPropertyByName(page.api, "ENUMERATE_DEVICES_EVENTS", 7);
        return FB::Promise<FB::variant>::resolved(FB::variant());
    });
    EXPECT_EQ(refused->state(), State::thrown);
    EXPECT_EQ(refused->message(), "Cannot set read-only property ENUMERATE_DEVICES_EVENTS");
    EXPECT_EQ(describe(page.api->getAttribute("ENUMERATE_DEVICES_EVENTS")), "2");
}

TEST_F(ScriptableObjectTest, TheInstanceMakesItsObjectOverItsOwnHost) {
    const FB::JSAPIPtr root = page.plugin->getRootJSAPI();
    ASSERT_TRUE(std::dynamic_pointer_cast<plugin1::QuorvexApi>(root));
    EXPECT_EQ(page.plugin->getRootJSAPI(), root);
    EXPECT_TRUE(page.plugin->isWindowless());
}

}  // namespace
