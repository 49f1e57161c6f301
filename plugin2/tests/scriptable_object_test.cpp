// QuorvexApi and ErrorCodesApi as a page sees them, through invoke-by-name: properties,
// constants, error codes, the method table and the wrapper's argument errors.
#include "BrowserHost.h"
#include "Quorvex.h"
#include "QuorvexApi.h"
#include "ScriptAccess.h"
#include "ScriptObject.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using FB::ScriptCall;
using State = FB::ScriptCall::State;

const char* const kStandardMembers[] = {"toString", "getAttribute", "setAttribute", "value",
                                        "valid"};

// Each test gets a new plugin bound to a new host, and every by-name call goes through api, the
// root object fetched after the host is attached.
class ScriptableObjectTest : public ::testing::Test {
protected:
    // The host is set before getRootJSAPI is called, so api is only taken once the plugin already
    // has its host.
    ScriptableObjectTest() {
        plugin->SetHost(host);
        api = plugin->getRootJSAPI();
    }

    // Reads a property the way a page does. A read that does not resolve fails the test under the
    // property's name but still returns the call's value. A method name such as toString resolves
    // with an empty value.
    FB::variant read(const FB::JSAPIPtr& object, const std::string& name) {
        const auto call = ScriptCall::get(object, name);
        EXPECT_EQ(call->state(), State::resolved) << name;
        return call->value();
    }

    // Returns the script_error text a write throws, or an empty string when the write is accepted
    // or silently dropped. Because an empty result does not show whether the value changed, tests
    // re-read the property afterwards.
    std::string writeError(const FB::JSAPIPtr& object, const std::string& name,
                           const FB::variant& value) {
        try {
            FB::setPropertyByName(object, name, value);
        } catch (const FB::script_error& e) {
            return e.what();
        }
        return "";
    }

    // The property holds a weak reference, and convert_cast turns it into a strong one. The result
    // is null once the object has been released.
    FB::JSAPIPtr errorCodes() { return read(api, "errorCodes").convert_cast<FB::JSAPIPtr>(); }

    // Members are built before the constructor body runs, so host and plugin already exist when
    // SetHost is called.
    FB::BrowserHostPtr host = std::make_shared<FB::BrowserHost>();
    std::shared_ptr<Quorvex> plugin = std::make_shared<Quorvex>();
    FB::JSAPIPtr api;
};

// Writes to version and errorCodes throw nothing, yet version reads the same afterwards. These
// writes are dropped, unlike writes to constants, which throw.
TEST_F(ScriptableObjectTest, VersionIsFixedAndWritesAreDropped) {
    EXPECT_EQ(read(api, "version").cast<std::string>(), "4.10.1.0");
    EXPECT_EQ(writeError(api, "version", "9.9"), "");
    EXPECT_EQ(writeError(api, "errorCodes", 5), "");
    EXPECT_EQ(read(api, "version").cast<std::string>(), "4.10.1.0");
    EXPECT_EQ(read(api, "toString").empty(), true);  // a method, not a property
    EXPECT_EQ(ScriptCall::invoke(api, "toString", {})->value().cast<std::string>(),
              "<JSAPI-Auto Javascript Object>");
}

TEST_F(ScriptableObjectTest, ErrorCodesIsOneObjectThatLivesWithTheApi) {
    const FB::variant first = read(api, "errorCodes");
    ASSERT_TRUE(first.is_of_type<FB::JSAPIWeakPtr>());  // the page gets a weak reference
    // A second read yields the same object, not a new one.
    EXPECT_EQ(first.convert_cast<FB::JSAPIPtr>(), errorCodes());
    EXPECT_EQ(read(errorCodes(), "PIN_INCORRECT").cast<int>(), 17);

    plugin.reset();  // the instance drops its scriptable object
    // api is a strong reference to the root object too. Both it and plugin must be released before
    // the weak reference can expire, so the null result shows nothing else keeps errorCodes alive.
    api.reset();
    EXPECT_EQ(first.convert_cast<FB::JSAPIPtr>(), nullptr);
}

// isInt tells which constants come back as int and which as unsigned long.
TEST_F(ScriptableObjectTest, ConstantsAreReadOnlyNumbers) {
    struct Case {
        const char* name;
        unsigned long value;
        bool isInt;
    } cases[] = {
        {"CERT_CATEGORY_UNSPEC", 0, true},
        {"CERT_CATEGORY_USER", 1, true},
        {"CERT_INFO_SERIAL_NUMBER", 0, true},
        {"DATA_FORMAT_PLAIN", 0, true},
        {"DATA_FORMAT_BASE64", 1, true},
        {"DATA_FORMAT_HASH", 2, true},
        {"CIPHER_ALGORITHM_GOST28147", 32, false},
        {"TOKEN_TYPE_TAVINEL_ONYX_SC", 4, false},
        {"TOKEN_TYPE_UNKNOWN", 0, false},
        {"INTERFACE_TYPE_NFC_TYPE_A", 128, false},
        {"INTERFACE_TYPE_NFC_TYPE_B", 32, false},
        {"TOKEN_INFO_VENDOR_MODEL_NAME", 16, false},
        {"HASH_TYPE_SHA256", 32, false},
        {"HASH_TYPE_SHA384", 48, false},
        {"HASH_TYPE_SHA512", 64, false},
        {"PUBLIC_KEY_ALGORITHM_RSA", 8, false},
        {"PUBLIC_KEY_ALGORITHM_RSA_512", 256, false},
        {"PUBLIC_KEY_ALGORITHM_RSA_4096", 32768, false},
        {"DEVICE_DATA_FORMAT_SAFETOUCH", 16, false},
        {"ENUMERATE_DEVICES_EVENTS", 2, false},
        {"BINARY_FILE_INFO_PRIVATE", 0, false},
        {"KEY_SPEC_SIGN_AND_EXCHANGE", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FB::variant value = read(api, c.name);
        // The type is checked on its own because convert_cast at the next line would accept either
        // type.
        EXPECT_EQ(c.isInt ? value.is_of_type<int>() : value.is_of_type<unsigned long>(), true)
            << value.typeName();
        EXPECT_EQ(value.convert_cast<unsigned long>(), c.value);
    }
    EXPECT_EQ(writeError(api, "CERT_CATEGORY_USER", 5),
              "Cannot set read-only property CERT_CATEGORY_USER");
    // setAttribute by name gives the same read-only message as a direct write, even for
    // HASH_TYPE_SHA1, which is not in the table above.
    EXPECT_EQ(ScriptCall::invoke(api, "setAttribute", {"HASH_TYPE_SHA1", 1})->message(),
              "Cannot set read-only property HASH_TYPE_SHA1");
    EXPECT_EQ(read(api, "CERT_CATEGORY_USER").cast<int>(), 1);

    // Members: the standard ones, 2 properties, 48 methods and 87 constants.
    const auto names = api->getMemberNames();
    // Counts every listed name that answers HasMethod. That gives 3 of the standard members plus
    // the 48 table methods.
    size_t methods = 0;
    for (const auto& name : names) {
        methods += api->HasMethod(name) ? 1 : 0;
    }
    EXPECT_EQ(methods, 3u + 48u);
    // 5 standard names + 2 properties + 48 methods + 87 constants = 142 names.
    EXPECT_EQ(names.size(), std::size(kStandardMembers) + 2 + 48 + 87);
}

// Every member of errorCodes that is not a standard one must be an int from 2 to 202, and no two
// names may share a value.
TEST_F(ScriptableObjectTest, ErrorCodesAreUniqueReadOnlyNumbers) {
    const FB::JSAPIPtr codes = errorCodes();
    ASSERT_TRUE(codes);
    // The standard names belong to every scriptable object and are not error codes, so they are
    // left out of the count.
    const std::set<std::string> standard(std::begin(kStandardMembers), std::end(kStandardMembers));
    std::set<int> seen;
    size_t count = 0;
    for (const auto& name : codes->getMemberNames()) {
        if (standard.count(name)) {
            continue;
        }
        const FB::variant value = read(codes, name);
        ASSERT_TRUE(value.is_of_type<int>()) << name;
        const int code = value.cast<int>();
        EXPECT_TRUE(code >= 2 && code <= 202) << name;
        // insert reports false for a code already seen, so a duplicate fails with the second name
        // and the repeated number.
        EXPECT_TRUE(seen.insert(code).second) << name << " repeats " << code;
        ++count;
    }
    // 188 distinct codes fit in the 201 values from 2 to 202, so 13 values in that range are
    // unused.
    EXPECT_EQ(count, 188u);

    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"BAD_PARAMS", 2},
        {"DUPLICATE_EXTENSION", 202},
        {"NOT_ENOUGH_MEMORY", 15},
        {"PIN_INCORRECT", 17},
        {"PIN_INVALID", 123},
        {"PKCS11_OK", 144},
        {"PKCS11_CANCEL", 100},
        {"ALREADY_LOGGED_IN", 93},
        {"USER_NOT_LOGGED_IN", 19},
        {"X509V3_INVALID_OBJECT_IDENTIFIER", 179},
        {"EMPTY_RESPONSE_BODY", 196},
        {"DESERIALIZE_RESPONSE_BODY_ERROR", 191},
        {"KEY_HANDLE_INVALID", 112},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(codes, c.name).cast<int>(), c.code) << c.name;
    }
    // Values no name may carry. 0 and 1 lie below the range; the rest are gaps inside it.
    for (const int unnamed : {0, 1, 11, 35, 104, 105, 107, 108, 109, 110, 111}) {
        EXPECT_EQ(seen.count(unnamed), 0u) << unnamed;
    }
    EXPECT_EQ(writeError(codes, "PIN_INCORRECT", 1), "Cannot set read-only property PIN_INCORRECT");
    EXPECT_EQ(read(codes, "PIN_INCORRECT").cast<int>(), 17);
}

// Bad arguments make the call throw right away (state thrown) instead of returning a pending or
// rejected call.
TEST_F(ScriptableObjectTest, ArgumentErrorsFailTheCallAtOnce) {
    // An empty converted map that fills option positions and is accepted as it is.
    const FB::VariantMap options;
    // A page object with no members. It is rejected where a bool is expected.
    const auto object = FB::ScriptObject::makeObject(host, {});
    struct Case {
        const char* method;
        FB::VariantList args;
        const char* message;
    } cases[] = {
        {"authenticate", {1, "cert", "text", "extra"}, "Too many arguments, expected 3."},
        {"authenticate", {1}, "Error: Argument 2 is not optional."},
        {"changePin", {1}, "Error: Argument 4 is not optional."},
        {"login", {1}, "Error: Argument 2 is not optional."},
        {"logout", {}, "Error: Argument 1 is not optional."},
        {"logout", {1, 2}, "Too many arguments, expected 1."},
        {"getDeviceLabel",
         {4294967296LL},
         "Invalid argument conversion from long long to unsigned long at index 1"},
        {"getDeviceLabel",
         {-1},
         "Invalid argument conversion from int to unsigned long at index 1"},
        {"getDeviceLabel",
         {"first"},
         "Invalid argument conversion from string to unsigned long at index 1"},
        {"createBinaryFile",
         {1, "name", "data", object},
         "Invalid argument conversion from object to bool at index 4"},
        {"formatToken",
         {1, "options"},
         "Invalid argument conversion from string to VariantMap at index 2"},
        {"createPkcs10",
         {1, "key", "subject", options, FB::variant()},
         "Invalid argument conversion from string to VariantList at index 3"},
        // A failure before the last position is reported in place of the surplus.
        {"digest",
         {1, "sha", "data", options, "extra"},
         "Invalid argument conversion from string to unsigned long at index 2"},
    };
    // Indices count from 1. For createPkcs10, index 3 is "subject", a string where a list is
    // needed. For digest, index 2 is "sha", which fails before the fifth argument is found to be
    // surplus. A missing argument is reported by the first absent position, so authenticate with
    // one argument names argument 2.
    for (const Case& c : cases) {
        const auto call = ScriptCall::invoke(api, c.method, c.args);
        EXPECT_EQ(call->state(), State::thrown) << c.method;
        EXPECT_EQ(call->message(), c.message) << c.method;
    }
}

// Every method of the table runs its entry on the call path. No process context exists here, so
// the token operations reject with the module-load error (14), settled when the call returns.
TEST_F(ScriptableObjectTest, EveryMethodReachesItsOperation) {
    // An empty map and an empty list that fill the option and list positions, so every call passes
    // argument conversion.
    const FB::VariantMap o;
    const FB::VariantList l;
    const struct Case {
        const char* method;
        FB::VariantList args;
        const char* code;
    } cases[] = {
        {"authenticate", {1, "c", "t"}, "14"},
        {"changePin", {1, "old", "new", o}, "14"},
        {"cmsDecrypt", {1, "k", "m", o}, "14"},
        {"cmsEncrypt", {1, "c", "r", "d", o}, "14"},
        // Contents that are not Base64 fail before the device is looked for.
        {"createBinaryFile", {1, "n", "d", true}, "32"},
        {"createPkcs10", {1, "k", l, o, true}, "14"},
        {"createTsRequest", {"d", 1, 32, o}, "14"},
        {"deleteBinaryFile", {1, "n"}, "14"},
        {"deleteCertificate", {1, "c"}, "14"},
        {"deleteKeyPair", {1, "k"}, "14"},
        {"derive", {1, "k", "p", o}, "14"},
        {"digest", {1, 32, "d", o}, "14"},
        {"enumerateBinaryFiles", {1}, "14"},
        {"enumerateCertificates", {1, 1}, "14"},
        {"enumerateStoreCertificates", {o}, "14"},
        {"enumerateDevices", {}, "14"},
        {"enumerateKeys", {1, "m"}, "14"},
        {"formatToken", {1, o}, "14"},
        {"generateKeyPair", {1, FB::variant(), "m", o}, "14"},
        {"getCertificate", {1, "c"}, "14"},
        {"getStoreCertificate", {"c", o}, "14"},
        {"getCertificateInfo", {1, "c", 0}, "14"},
        {"getCertLabel", {1, "c"}, "14"},
        {"getDeviceInfo", {1, 3}, "14"},
        {"getDeviceLabel", {1}, "14"},
        {"getDeviceModel", {1}, "14"},
        {"getDeviceType", {1}, "14"},
        {"getJournal", {1, "k", o}, "14"},
        {"getKeyByCertificate", {1, "c"}, "14"},
        {"getKeyLabel", {1, "k"}, "14"},
        {"getKeyInfo", {1, "k", 1}, "14"},
        {"getPublicKeyValue", {1, "k", o}, "14"},
        {"getBinaryFileInfo", {1, "n", 0}, "14"},
        {"importCertificate", {1, "c", 1}, "14"},
        {"login", {1, "pin"}, "14"},
        {"logout", {1}, "14"},
        {"parseCertificate", {1, "c"}, "14"},
        {"parseCertificateFromString", {"c"}, "14"},
        {"rawSign", {1, "k", "d", o}, "14"},
        {"readBinaryFile", {1, "n"}, "14"},
        {"removePin", {1}, "14"},
        {"savePin", {1}, "14"},
        {"setCertLabel", {1, "c", "l"}, "14"},
        {"setKeyLabel", {1, "k", "l"}, "14"},
        {"sign", {1, "c", "d", 0, o}, "14"},
        {"unblockUserPin", {1, "pin"}, "14"},
        {"verify", {1, "m", o}, "14"},
        {"verifyTsResponse", {1, "r", "q", 1, o}, "14"},
    };
    // One row per method. The 48 here matches the method count checked in
    // ConstantsAreReadOnlyNumbers, so no table method is left untested.
    ASSERT_EQ(std::size(cases), 48u);
    for (const Case& c : cases) {
        // invoke alone would not show that the name is in the method table, so HasMethod is
        // checked as well.
        EXPECT_TRUE(api->HasMethod(c.method)) << c.method;
        const auto call = ScriptCall::invoke(api, c.method, c.args);
        // rejected, not thrown: the arguments converted, and the failure came from the operation
        // itself. The message carries the error code as decimal text, with the call's message
        // printed on failure.
        EXPECT_EQ(call->state(), State::rejected) << c.method << ": " << call->message();
        // 14 for every method except createBinaryFile, whose contents check fails first with 32.
        EXPECT_EQ(call->message(), c.code) << c.method;
    }
}

}  // namespace
