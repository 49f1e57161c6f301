// Lists of text read from the page's option values: held lists, page arrays, array-like
// objects, and the values that are no list.
#include "plugin1/ListOptions.h"

#include "PageFixture.h"

#include "ScriptObject.h"
#include "bad_variant_cast.h"

namespace {

using plugin1::TextList;

}  // namespace

TEST(ListOptionsTest, HeldListsPageArraysAndArrayLikeObjectsReadAsTexts) {
    const auto host = std::make_shared<FB::BrowserHost>();
    // A held string list is taken as it is, and a page array's items are turned to text, so the
    // number 5 reads as "5".
    EXPECT_EQ(plugin1::readListOption(FB::StringList{"a", "b"}), (TextList{"a", "b"}));
    EXPECT_EQ(plugin1::readListOption(FB::ScriptObject::makeArray(host, {"x", 5})),
              (TextList{"x", "5"}));
    // An object with "length" 2 and keys "0" and "1" reads like an array of two. An empty page
    // array gives an empty list, not an error.
    const auto arrayLike =
        FB::ScriptObject::makeObject(host, {{"length", 2}, {"0", "first"}, {"1", "second"}});
    EXPECT_EQ(plugin1::readListOption(arrayLike), (TextList{"first", "second"}));
    EXPECT_EQ(plugin1::readListOption(FB::ScriptObject::makeArray(host, {})), TextList{});
}

// Only lists are accepted: a number, a plain string and a held variant list, even one of texts,
// all throw bad_variant_cast. One object item rejects a whole page array.
TEST(ListOptionsTest, OtherValuesAreNoList) {
    const auto host = std::make_shared<FB::BrowserHost>();
    EXPECT_THROW(plugin1::readListOption(2), FB::bad_variant_cast);
    EXPECT_THROW(plugin1::readListOption("text"), FB::bad_variant_cast);
    EXPECT_THROW(plugin1::readListOption(FB::VariantList{"held", "variants"}),
                 FB::bad_variant_cast);
    const auto inner = FB::ScriptObject::makeObject(host, {});
    EXPECT_THROW(plugin1::readListOption(FB::ScriptObject::makeArray(host, {"x", inner})),
                 FB::bad_variant_cast);
}

TEST(ListOptionsTest, CertificatesOptionIsThreeListsInOrder) {
    const auto host = std::make_shared<FB::BrowserHost>();
    const FB::VariantMap options{
        {"certificates", FB::ScriptObject::makeArray(host, {"c1", "c2"})},
        {"CRL", FB::StringList{"r1"}},
        {"other", 5},
    };
    // The three lists come from "certificates", "CA" and "CRL", in that order. A missing key gives
    // an empty list, other keys are ignored, and a non-list value throws.
    const auto [certificates, authorities, revocations] = plugin1::parseCertificatesOption(options);
    EXPECT_EQ(certificates, (TextList{"c1", "c2"}));
    EXPECT_EQ(authorities, TextList{});
    EXPECT_EQ(revocations, TextList{"r1"});
    EXPECT_THROW(plugin1::parseCertificatesOption({{"CA", 1}}), FB::bad_variant_cast);
}
