// How the staged request, time-stamp, signing and verification methods of npTavinelPlugin refuse
// what the page passes: at once during the call (a bad number, a value of the wrong kind, or a
// failure while reading a container that was already converted), as the generic failure when a page
// object read later fails, or with the core's error code from the work.
#include "TokenPageFixture.h"

using namespace pagetest;

namespace {

class StagedOptionErrorsTest : public TokenPageTest {};

constexpr const char* kBadParams = "thrown Bad parameters";
constexpr const char* kGeneric = "rejected Exception::defaultErrorCode()";

TEST_F(StagedOptionErrorsTest, RefusalsAndWhenTheyArrive) {
    const FB::VariantList subject{FB::VariantMap{{"rdn", "CN"}, {"value", "x"}}};
    const FB::VariantMap none;
    const std::string gost = handle(kGost256);
    const std::string rsa = handle(kRsa);
    const auto ext = [](FB::VariantMap entry) { return FB::VariantList{FB::variant(entry)}; };
    const struct Case {
        const char* method;
        FB::VariantList args;
        std::string outcome;
    } cases[] = {
        // createPkcs10: the options argument is an object or a boolean.
        {"createPkcs10",
         {kDevice, kGost256, subject, none, FB::variant()},
         "thrown Invalid variant conversion from undefined to VariantMap"},
        {"createPkcs10",
         {kDevice, kGost256, subject, none, "yes"},
         "thrown Invalid variant conversion from string to VariantMap"},
        {"createPkcs10", {kDevice, kGost256, subject, none, FB::VariantMap()}, kBadParams},
        {"createPkcs10", {kDevice, kGost256, subject, none, object({})}, kGeneric},
        {"createPkcs10",
         {kDevice, kGost256, subject, none, object({{"hashAlgorithm", 3}})},
         kGeneric},
        {"createPkcs10",
         {kDevice, kGost256, subject, none, FB::VariantMap{{"hashAlgorithm", 3}}},
         kBadParams},
        {"createPkcs10",
         {kDevice, kGost256, subject, FB::VariantMap{{"keyUsage", "digitalSignature"}}, true},
         "thrown Invalid variant conversion from string to VariantList"},
        {"createPkcs10",
         {kDevice, kGost256, subject, FB::VariantMap{{"privateKeyUsagePeriod", FB::FBNull()}},
          true},
         "thrown Invalid variant conversion from null to VariantMap"},
        {"createPkcs10",
         {kDevice, kGost256, FB::VariantList{"CN=x"}, none, true},
         "thrown Invalid variant conversion from string to VariantMap"},
        // A custom extension: a missing name before its value's Base64.
        {"createPkcs10",
         {kDevice, kGost256, subject, none,
          FB::VariantMap{{"hashAlgorithm", 2},
                         {"customExtensions", ext({{"oid", "1.2.3"}, {"value", "!"}})}}},
         kBadParams},
        {"createPkcs10",
         {kDevice, kGost256, subject, none,
          FB::VariantMap{{"hashAlgorithm", 2},
                         {"customExtensions",
                          ext({{"oid", "1.2.3"}, {"value", "!"}, {"criticality", false}})}}},
         "thrown Error while decoding base64"},
        {"createPkcs10",
         {kDevice, kGost256, subject, none,
          object({{"hashAlgorithm", 2},
                  {"customExtensions",
                   array({object({{"oid", "1.2.3"}, {"value", "BQA="}}), object({})})}})},
         kGeneric},
        // createTsRequest: the data format first, then the options.
        {"createTsRequest", {"dGV4dA==", 0, 32, FB::VariantMap{{"nonce", object({})}}}, kBadParams},
        {"createTsRequest",
         {"dGV4dA==", 1, 32, FB::VariantMap{{"nonce", object({})}}},
         "thrown Invalid variant conversion from object to bool"},
        {"createTsRequest",
         {"dGV4dA==", 1, 32, FB::VariantMap{{"extensions", "x"}}},
         "thrown Invalid variant conversion from string to VariantList"},
        {"createTsRequest",
         {"dGV4dA==", 1, 32, FB::VariantMap{{"extensions", array({object({{"oid", "1.2"}})})}}},
         kGeneric},
        {"createTsRequest", {"dGV4dA==", 1, 7, none}, "rejected 2"},
        // verifyTsResponse: Base64 only; lists are page arrays of texts.
        {"verifyTsResponse", {kDevice, "cmVwbHk=", "cmVx", 2, none}, kBadParams},
        {"verifyTsResponse",
         {kDevice, "cmVwbHk=", "cmVx", 1, FB::VariantMap{{"CA", 5}}},
         "thrown Invalid variant conversion from int to VariantList"},
        {"verifyTsResponse",
         {kDevice, "cmVwbHk=", "cmVx", 1, FB::VariantMap{{"CRL", array({object({})})}}},
         kGeneric},
        // sign: the data format and the hash number first; the core checks the combinations.
        {"sign", {kDevice, gost, "data", 3, FB::VariantMap{{"detached", object({})}}}, kBadParams},
        {"sign",
         {kDevice, gost, "data", 0, FB::VariantMap{{"detached", object({})}}},
         "thrown Invalid variant conversion from object to bool"},
        {"sign", {kDevice, rsa, "data", 0, FB::VariantMap{{"rsaHashAlgorithm", 3}}}, kBadParams},
        {"sign",
         {kDevice, gost, "data", 0, FB::VariantMap{{"tspOptions", "http://127.0.0.1:1/"}}},
         "thrown Invalid variant conversion from string to VariantMap"},
        {"sign",
         {kDevice, gost, "data", 0,
          FB::VariantMap{{"tspOptions", object({{"certificates", "x"}})}}},
         kGeneric},
        {"sign",
         {kDevice, gost, "data", 0, FB::VariantMap{{"rsaHashAlgorithm", 32}}},
         "rejected 2"},
        {"sign", {kDevice, rsa, "data", 0, none}, "rejected 2"},
        {"sign", {kDevice, gost, "01:02", 2, none}, "rejected 2"},
        {"sign", {kDevice, gost, "data", 0, FB::VariantMap{{"addSystemInfo", true}}}, "rejected 2"},
        {"sign", {kDevice, gost, "not base64!", 1, none}, "rejected 32"},
        // verify: lists are page arrays of texts.
        {"verify",
         {kDevice, "MAA=", FB::VariantMap{{"certificates", "x"}}},
         "thrown Invalid variant conversion from string to VariantList"},
        {"verify", {kDevice, "MAA=", FB::VariantMap{{"CA", array({object({})})}}}, kGeneric},
        {"verify", {kDevice, "", none}, "rejected 2"},
    };
    size_t row = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(call(c.method, c.args), c.outcome) << "row " << row << ": " << c.method;
        ++row;
    }
}

}  // namespace
