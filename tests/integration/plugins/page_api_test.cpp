// npQuorvex and npTavinelPlugin register the same page API: member names in the same order, the
// same methods, and constants of the same values and types.
#include "plugin1/Quorvex.h"
#include "Quorvex.h"

#include "BrowserHost.h"
#include "JSAPIAuto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

namespace {

// Sets the host before taking the root API; the dynamic cast yields null when that API is not a
// JSAPIAuto, which the assertion below catches.
std::shared_ptr<FB::JSAPIAuto> pageObject(const std::shared_ptr<FB::PluginCore>& plugin,
                                          const FB::BrowserHostPtr& host) {
    plugin->SetHost(host);
    return std::dynamic_pointer_cast<FB::JSAPIAuto>(plugin->getRootJSAPI());
}

TEST(PluginPageApi, BothPlugInsRegisterTheSameMembers) {
    const auto host = std::make_shared<FB::BrowserHost>();
    const auto plugin1 = std::make_shared<plugin1::Quorvex>();
    const auto plugin2 = std::make_shared<::Quorvex>();
    const auto one = pageObject(plugin1, host);
    const auto two = pageObject(plugin2, host);
    ASSERT_TRUE(one && two);
    // The name lists are compared as whole vectors, so the same names in another order fail too.
    ASSERT_EQ(one->getMemberNames(), two->getMemberNames());

    size_t constants = 0;
    for (const std::string& name : one->getMemberNames()) {
        EXPECT_EQ(one->HasMethod(name), two->HasMethod(name)) << name;
        // A member whose name starts with an uppercase letter counts as a constant; the cast to
        // unsigned char keeps isupper defined for bytes above 127.
        if (std::isupper(static_cast<unsigned char>(name[0]))) {
            ++constants;
            const FB::variant value = one->getAttribute(name);
            EXPECT_EQ(value.convert_cast<std::string>(),
                      two->getAttribute(name).convert_cast<std::string>())
                << name;
            // The string comparison alone would pass 1 against "1"; the type names tell them
            // apart.
            EXPECT_EQ(value.typeName(), two->getAttribute(name).typeName()) << name;
        }
    }
    // Pins the number of constants, so a constant added to or dropped from both plug-ins alike
    // still fails here.
    EXPECT_EQ(constants, 87u);
    plugin1->shutdown();
    plugin2->shutdown();
}

}  // namespace
