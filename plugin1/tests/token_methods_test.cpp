// npQuorvex's device, login, PIN, key and binary-file methods on the software token through the
// page object, over the real PKI core: one table of refusals run in both modes, then the page's
// own sequences, each judged by pkcs11-tool reading the token behind the plug-in's back.
#include "TokenPageFixture.h"

using namespace tokentest;
using TokenMethodsTest = TokenPageTest;

// Each row's outcome is what both reports: a result such as false, or "code N" for error N.
TEST_F(TokenMethodsTest, RefusalsReachThePageWithTheSameCodeInBothModes) {
    // An empty options map and the page's null, used where a row passes no options or no PIN.
    const FB::VariantMap none;
    const FB::variant null = FB::FBNull();
    // The rows show the order of the checks. generateKeyPair refuses bad options with 2 before it
    // checks login (19). getKeyInfo and getBinaryFileInfo refuse their arguments before noticing
    // the missing device, while readBinaryFile reports the missing device (3) before the empty
    // name (186). createBinaryFile rejects bad base64 (32) before anything else.
    struct Row {
        const char* method;
        FB::VariantList args;
        const char* outcome;
    };
    // Before login. A wrong PIN only counts down the token's retries.
    const Row loggedOut[] = {
        {"enumerateDevices", {FB::VariantMap{{"mode", 3}}}, "code 2"},
        {"getDeviceInfo", {kDevice, 17}, "code 2"},
        {"getDeviceInfo", {kNoDevice, 3}, "code 3"},
        {"getDeviceLabel", {kNoDevice}, "code 3"},
        {"login", {kNoDevice, p11test::kUserPin}, "code 3"},
        {"login", {kDevice, kWrongPin}, "code 17"},
        {"logout", {kDevice}, "code 19"},
        {"savePin", {kDevice}, "code 19"},
        {"removePin", {kDevice}, "false"},
        {"changePin", {kDevice, "1234", null, none}, "code 2"},
        {"changePin", {kDevice, null, "1234", FB::VariantMap{{"useAdminPin", true}}}, "code 2"},
        {"getJournal", {kDevice, "01", none}, "code 19"},
        {"enumerateKeys", {kDevice, ""}, "code 19"},
        {"getKeyLabel", {kDevice, "01"}, "code 19"},
        {"generateKeyPair", {kDevice, null, "m", none}, "code 19"},
        {"generateKeyPair", {kDevice, null, "m", FB::VariantMap{{"needPin", false}}}, "code 2"},
        {"generateKeyPair", {kDevice, null, "m", FB::VariantMap{{"needConfirm", true}}}, "code 2"},
        {"generateKeyPair", {kDevice, null, "m", FB::VariantMap{{"keyType", 2}}}, "code 2"},
        {"generateKeyPair", {kDevice, null, "m", FB::VariantMap{{"keySpec", 2}}}, "code 2"},
        {"generateKeyPair",
         {kDevice, null, "m", FB::VariantMap{{"publicKeyAlgorithm", 3}}},
         "code 2"},
        // A value the platform cannot convert is bad parameters in both modes here.
        {"generateKeyPair",
         {kDevice, null, "m", FB::VariantMap{{"signatureSize", "big"}}},
         "code 2"},
        {"generateKeyPair",
         {kDevice, null, "m", FB::VariantMap{{"privateKeyUsagePeriod", "soon"}}},
         "code 2"},
        {"getKeyInfo", {kNoDevice, "01", 0}, "code 2"},
        {"getKeyInfo", {kDevice, "01", 4}, "code 2"},
        {"createBinaryFile", {kNoDevice, "n", "abc", false}, "code 32"},
        {"createBinaryFile", {kDevice, "n", "====", false}, "code 32"},
        {"createBinaryFile", {kDevice, "n", "", false}, "code 19"},
        {"deleteBinaryFile", {kDevice, "n"}, "code 19"},
        {"readBinaryFile", {kNoDevice, ""}, "code 3"},
        {"readBinaryFile", {kDevice, ""}, "code 186"},
        {"readBinaryFile", {kDevice, "missing"}, "code 184"},
        {"getBinaryFileInfo", {kNoDevice, "", 0}, "code 186"},
        {"getBinaryFileInfo", {kDevice, "missing", 1}, "code 184"},
        {"enumerateBinaryFiles", {kNoDevice}, "code 3"},
    };
    // After login, a second login, an administrator PIN change and an unblock all give 93. A
    // one-byte id such as "01" needs no colons, but "0102" is refused with 2, while "01:02"
    // reaches the lookup and gives 20. notBefore 86401 gives 197, although 86400 is taken
    // elsewhere, and a notBefore after notAfter gives 198.
    const Row loggedIn[] = {
        {"login", {kDevice, p11test::kUserPin}, "code 93"},
        {"changePin",
         {kDevice, p11test::kSoPin, "1234", FB::VariantMap{{"useAdminPin", 1}}},
         "code 93"},
        {"unblockUserPin", {kDevice, p11test::kSoPin}, "code 93"},
        {"getJournal", {kDevice, "", none}, "code 2"},
        {"getKeyInfo", {kDevice, "", 1}, "code 2"},
        {"getKeyLabel", {kDevice, "01:02"}, "code 20"},
        {"getKeyLabel", {kDevice, "0102"}, "code 2"},
        {"getKeyByCertificate", {kDevice, "01:02"}, "code 2"},
        {"generateKeyPair",
         {kDevice, null, "m", FB::VariantMap{{"keyType", 1}, {"keySpec", 1}}},
         "code 200"},
        {"generateKeyPair", {kDevice, null, "m", FB::VariantMap{{"id", "0102"}}}, "code 2"},
        {"generateKeyPair",
         {kDevice, null, "m", FB::VariantMap{{"publicKeyAlgorithm", 4}, {"signatureSize", 512}}},
         "code 2"},
        {"generateKeyPair",
         {kDevice, null, "m",
          FB::VariantMap{{"privateKeyUsagePeriod", FB::VariantMap{{"notBefore", 86401}}}}},
         "code 197"},
        {"generateKeyPair",
         {kDevice, null, "m",
          FB::VariantMap{{"privateKeyUsagePeriod",
                          FB::VariantMap{{"notBefore", 172800}, {"notAfter", 86400}}}}},
         "code 198"},
        {"generateKeyPair", {kDevice, "Q", "m", none}, "code 2"},
        {"createBinaryFile", {kDevice, "", "", false}, "code 186"},
        {"deleteBinaryFile", {kDevice, ""}, "code 186"},
        {"deleteBinaryFile", {kDevice, "missing"}, "code 184"},
    };
    // The logged-out table runs first, because every 19 in it depends on there being no session.
    for (const Row& row : loggedOut) {
        EXPECT_EQ(both(row.method, row.args), row.outcome)
            << row.method << describe(FB::variant(row.args));
    }
    // From here on the rows expect a logged-in token.
    login();
    for (const Row& row : loggedIn) {
        EXPECT_EQ(both(row.method, row.args), row.outcome)
            << row.method << describe(FB::variant(row.args));
    }
    // Nothing above left a key or a file behind.
    EXPECT_EQ(call("enumerateKeys", {kDevice, ""}), "[]");
    EXPECT_EQ(call("enumerateBinaryFiles", {kDevice}), "[]");
}

// PINs the token cannot take never reach it, in both modes: an empty first PIN of changePin is
// refused like an absent one; an empty PIN or one outside the token's advertised lengths (6 to
// 32 here) with the token's own "PIN length" code. Neither PIN's tries are used up.
TEST_F(TokenMethodsTest, EmptyAndOutOfRangePinsCostNoRetry) {
    // With none, changePin works on the user PIN; with admin, on the administrator's.
    const FB::VariantMap none;
    const FB::VariantMap admin{{"useAdminPin", true}};
    // 33 characters, one past the 32 the token advertises.
    const std::string tooLong(33, '1');
    // Where kWrongPin is paired with a bad new PIN the result is 16, not 17: the new PIN's length
    // is checked before the old PIN is tried.
    const struct {
        const char* method;
        FB::VariantList args;
        const char* outcome;
    } rows[] = {
        {"login", {kDevice, ""}, "code 16"},
        {"login", {kDevice, "12345"}, "code 16"},
        {"login", {kDevice, tooLong}, "code 16"},
        {"changePin", {kDevice, "", "11112222", none}, "code 2"},
        {"changePin", {kDevice, "", "11112222", admin}, "code 2"},
        {"changePin", {kDevice, "1", "11112222", none}, "code 16"},
        {"changePin", {kDevice, tooLong, "11112222", none}, "code 16"},
        {"changePin", {kDevice, kWrongPin, "", none}, "code 16"},
        {"changePin", {kDevice, kWrongPin, tooLong, none}, "code 16"},
        {"changePin", {kDevice, "1", "11112222", admin}, "code 16"},
        {"changePin", {kDevice, kWrongPin, "1", admin}, "code 16"},
        {"unblockUserPin", {kDevice, ""}, "code 16"},
        {"unblockUserPin", {kDevice, "1"}, "code 16"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(both(row.method, row.args), row.outcome)
            << row.method << describe(FB::variant(row.args));
    }
    // Kind 12 is the number of retries left, still 10 after all the rows above.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 12}), "10");
    // The token's own flags, read by pkcs11-tool, must show no low-count warning either.
    const std::string info = tool("-T");
    EXPECT_EQ(info.find("count low"), std::string::npos) << info;
    // The user PIN is still accepted.
    login();
}

TEST_F(TokenMethodsTest, AKeyPairIsMadeFoundByItsMarkerAndLabelled) {
    // One device, listed by its number 0.
    EXPECT_EQ(call("enumerateDevices", {}), "[0]");
    // Mode 2 answers with an object of connected and disconnected lists, both empty here.
    EXPECT_EQ(call("enumerateDevices", {FB::VariantMap{{"mode", 2}}}, true),
              "{connected:[],disconnected:[]}");
    EXPECT_EQ(call("getDeviceLabel", {kDevice}), "\"Lib test\"");
    // Kind 1 is the login state: false before login, true after it.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 1}, true), "false");
    // A wrong PIN in callback mode is error 17, and the next login still succeeds.
    EXPECT_EQ(call("login", {kDevice, kWrongPin}, true), "code 17");
    login();
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 1}, true), "true");

    // The defaults: GOST R 34.10-2001 with paramset A, a random 20-byte id, the marker as the
    // subject text, no label, signing only.
    const std::string quoted =
        call("generateKeyPair", {kDevice, FB::FBNull(), "marker M", FB::VariantMap()}, true);
    // A 20-byte id prints as 40 hex digits and 19 colons, 59 characters, plus the two quotes.
    ASSERT_EQ(quoted.size(), 59u + 2) << quoted;
    const std::string id = quoted.substr(1, 59);
    // The marker is matched whole: "marker M" finds the key, the prefix "marker" finds nothing,
    // and an empty marker lists every key.
    EXPECT_EQ(call("enumerateKeys", {kDevice, "marker M"}), "[" + quoted + "]");
    EXPECT_EQ(call("enumerateKeys", {kDevice, "marker"}, true), "[]");
    EXPECT_EQ(call("enumerateKeys", {kDevice, ""}), "[" + quoted + "]");
    // Kind 1 is the algorithm (1 for the default here), kind 2 the key spec (0 for signing), and
    // kind 3 the usage period, an empty object when none was set.
    EXPECT_EQ(call("getKeyInfo", {kDevice, id, 1}), "1");
    EXPECT_EQ(call("getKeyInfo", {kDevice, id, 2}, true), "0");
    EXPECT_EQ(call("getKeyInfo", {kDevice, id, 3}), "{}");
    // An unknown option such as "x" is accepted. The key is 64 bytes in colon-separated hex: 64 ×
    // 2 digits plus 63 colons is 191, plus quotes.
    const std::string publicKey =
        call("getPublicKeyValue", {kDevice, id, FB::VariantMap{{"x", 1}}});
    EXPECT_EQ(publicKey.size(), 64u * 3 - 1 + 2) << publicKey;

    std::string listing = objects();
    // The listing prints the id without colons, so it is compared with the colons removed.
    const std::string bareId = boost::erase_all_copy(id, ":");
    EXPECT_NE(listing.find("Private Key Object; GOSTR3410"), std::string::npos) << listing;
    EXPECT_NE(listing.find("PARAMS OID: 06072a850302022301"), std::string::npos) << listing;
    EXPECT_NE(listing.find("ID:         " + bareId), std::string::npos) << listing;
    // The label line is empty right up to its newline.
    EXPECT_NE(listing.find("label:      \n"), std::string::npos) << listing;
    // Usage ends at sign, so the key has no derive usage.
    EXPECT_NE(listing.find("Usage:      sign\n"), std::string::npos) << listing;

    EXPECT_EQ(call("getKeyLabel", {kDevice, id}, true), "\"\"");
    // setKeyLabel returns nothing, which prints as undefined.
    EXPECT_EQ(call("setKeyLabel", {kDevice, id, "Signing key"}, true), "undefined");
    EXPECT_EQ(call("getKeyLabel", {kDevice, id}), "\"Signing key\"");
    // The label is not the marker.
    EXPECT_EQ(call("enumerateKeys", {kDevice, "Signing key"}), "[]");
    // After the relabel the key is still found by its marker.
    EXPECT_EQ(call("enumerateKeys", {kDevice, "marker M"}), "[" + quoted + "]");
    listing = objects();
    EXPECT_NE(listing.find("label:      Signing key"), std::string::npos) << listing;

    // Deleting by id leaves no key object of either kind in the listing.
    EXPECT_EQ(call("deleteKeyPair", {kDevice, id}, true), "undefined");
    EXPECT_EQ(call("enumerateKeys", {kDevice, ""}), "[]");
    EXPECT_EQ(objects().find("Key Object"), std::string::npos);
}

TEST_F(TokenMethodsTest, KeyGenerationOptionsReachTheToken) {
    login();
    // A given id, GOST R 34.10-2012 256-bit with the option's paramset, key exchange and a
    // usage period starting on 1970-01-02.
    const FB::VariantMap options{
        {"id", "0A:1b:ff"},    {"publicKeyAlgorithm", 2},
        {"paramset", "XA"},    {"keySpec", 1},
        {"isExchange", false}, {"privateKeyUsagePeriod", FB::VariantMap{{"notBefore", 86400}}},
    };
    // The given id comes back in lower case, and later calls use that form.
    EXPECT_EQ(call("generateKeyPair", {kDevice, FB::FBNull(), "m", options}), "\"0a:1b:ff\"");
    // Algorithm 2 is the 2012 256-bit key and key spec 1 is exchange, although isExchange was
    // false. The period shows only notBefore, since notAfter was not given.
    EXPECT_EQ(call("getKeyInfo", {kDevice, "0a:1b:ff", 1}), "2");
    EXPECT_EQ(call("getKeyInfo", {kDevice, "0a:1b:ff", 2}), "1");
    EXPECT_EQ(call("getKeyInfo", {kDevice, "0a:1b:ff", 3}), "{notBefore:86400}");
    const std::string listing = objects();
    // id-GostR3410-2001-CryptoPro-XchA-ParamSet, 1.2.643.2.2.36.0.
    EXPECT_NE(listing.find("PARAMS OID: 06072a850302022400"), std::string::npos) << listing;
    // The exchange key carries the derive usage.
    EXPECT_NE(listing.find("derive"), std::string::npos) << listing;
    // A second key with an existing id is refused with 21.
    EXPECT_EQ(
        call("generateKeyPair", {kDevice, FB::FBNull(), "m", FB::VariantMap{{"id", "0a:1b:ff"}}}),
        "code 21");

    // The paramset argument wins over the option; a "journal" entry is not the flag, which
    // would refuse an exchange key.
    EXPECT_EQ(
        call("generateKeyPair",
             {kDevice, "B", "m",
              FB::VariantMap{{"id", "02"}, {"paramset", "XA"}, {"keySpec", 1}, {"journal", true}}},
             true),
        "\"02\"");
    // The journal entry did not stop an exchange key: the spec is 1.
    EXPECT_EQ(call("getKeyInfo", {kDevice, "02", 2}), "1");
    // id-GostR3410-2001-CryptoPro-B-ParamSet, 1.2.643.2.2.35.2.
    EXPECT_NE(objects().find("PARAMS OID: 06072a850302022302"), std::string::npos);

    // The flag given directly is not the key spec.
    EXPECT_EQ(call("generateKeyPair", {kDevice, FB::FBNull(), "m",
                                       FB::VariantMap{{"id", "04"}, {"isExchange", true}}}),
              "\"04\"");
    // isExchange true on its own gives key spec 0.
    EXPECT_EQ(call("getKeyInfo", {kDevice, "04", 2}), "0");

    // GOST R 34.10-2012 512-bit takes 1024 bits without being told.
    EXPECT_EQ(call("generateKeyPair",
                   {kDevice, FB::FBNull(), "m",
                    FB::VariantMap{{"id", "03"}, {"publicKeyAlgorithm", 4}, {"keySpec", 0}}}),
              "\"03\"");
    // Algorithm 4 and the signing spec 0, the defaults that keySpec 0 keeps.
    EXPECT_EQ(call("getKeyInfo", {kDevice, "03", 1}), "4");
    EXPECT_EQ(call("getKeyInfo", {kDevice, "03", 2}), "0");
    // A 128-byte public key: 128 × 3 − 1 = 383 characters with colons, plus quotes.
    EXPECT_EQ(call("getPublicKeyValue", {kDevice, "03", FB::VariantMap()}).size(), 383u + 2);
}

TEST_F(TokenMethodsTest, BinaryFilesAreTokenDataObjectsOfThePlugin) {
    // A data object of another application is no binary file.
    const std::string other = m_dir + "/other";
    std::ofstream(other) << "other";
    tool("--login --pin " + std::string(p11test::kUserPin) + " --write-object " + other +
         " --type data --label Other --application-label 'Other app'");
    login();
    // The explicit length 12 keeps the embedded NUL, which the literal alone would cut off.
    const std::string content = std::string("binary\0file\n", 12);
    // A public file; the result is its name.
    EXPECT_EQ(call("createBinaryFile", {kDevice, "beta", base64(content), false}, true),
              "\"beta\"");
    // Base64 with a line break is accepted, and this file is private.
    EXPECT_EQ(call("createBinaryFile", {kDevice, "Alpha", "c2Vj\ncmV0", true}), "\"Alpha\"");
    // Empty contents are allowed.
    EXPECT_EQ(call("createBinaryFile", {kDevice, "empty", "", false}), "\"empty\"");
    // A name already in use gives 188, whatever the contents and the privacy.
    EXPECT_EQ(both("createBinaryFile", {kDevice, "beta", "", true}), "code 188");
    // The names come back in name order, not in the order they were created.
    EXPECT_EQ(call("enumerateBinaryFiles", {kDevice}, true), "[\"Alpha\",\"beta\",\"empty\"]");

    EXPECT_EQ(call("readBinaryFile", {kDevice, "beta"}), "\"" + base64(content) + "\"");
    // The stored bytes are "secret", so the read returns base64 without the line break.
    EXPECT_EQ(call("readBinaryFile", {kDevice, "Alpha"}, true), "\"c2VjcmV0\"");
    EXPECT_EQ(call("readBinaryFile", {kDevice, "empty"}), "\"\"");
    // Kind 0 tells whether the file is private, and kind 1 is refused with 2.
    EXPECT_EQ(call("getBinaryFileInfo", {kDevice, "Alpha", 0}), "true");
    EXPECT_EQ(call("getBinaryFileInfo", {kDevice, "beta", 0}, true), "false");
    EXPECT_EQ(both("getBinaryFileInfo", {kDevice, "beta", 1}), "code 2");
    // The other application's object is not found by its label and gives 184, like a missing file.
    EXPECT_EQ(both("readBinaryFile", {kDevice, "Other"}), "code 184");

    // What pkcs11-tool reads back; the private file only after login.
    const std::string out = m_dir + "/out";
    // Without login, the public file reads back byte for byte under the plug-in's application
    // label.
    tool(
        "--read-object --type data --label beta --application-label 'Tavinel Plugin' "
        "--output-file " +
        out);
    EXPECT_EQ(readFile(out), content);
    // Without login the private file cannot be read.
    EXPECT_NE(
        tool("--read-object --type data --label Alpha --output-file " + out + ".a").find("error"),
        std::string::npos);
    // With the user PIN it reads back as the decoded "secret".
    tool("--login --pin " + std::string(p11test::kUserPin) +
         " --read-object --type data --label Alpha --output-file " + out + ".b");
    EXPECT_EQ(readFile(out + ".b"), "secret");
    const std::string listing = objects();
    EXPECT_NE(listing.find("label:          'Alpha'\n  application:    'Tavinel Plugin'"),
              std::string::npos)
        << listing;

    // deleteBinaryFile returns nothing. Afterwards reads give 184 and the label is gone from the
    // listing.
    EXPECT_EQ(call("deleteBinaryFile", {kDevice, "beta"}, true), "undefined");
    EXPECT_EQ(both("readBinaryFile", {kDevice, "beta"}), "code 184");
    EXPECT_EQ(objects().find("'beta'"), std::string::npos);
    EXPECT_EQ(call("enumerateBinaryFiles", {kDevice}), "[\"Alpha\",\"empty\"]");
    // The other application's object is still there.
    EXPECT_NE(objects().find("'Other'"), std::string::npos);
}

TEST_F(TokenMethodsTest, BinaryFileSizeIsTheNamePlusTheContents) {
    login();
    // A 20-character name. Contents of 32748 bytes bring the total to 32768, which is accepted;
    // one byte more gives 187.
    const std::string name(20, 'n');
    EXPECT_EQ(both("createBinaryFile", {kDevice, name, base64(std::string(32749, 'x')), false}),
              "code 187");
    EXPECT_EQ(call("createBinaryFile", {kDevice, name, base64(std::string(32748, 'x')), false}),
              "\"" + name + "\"");
    const std::string out = m_dir + "/out";
    // The public file reads back in full without login.
    tool("--read-object --type data --label " + name + " --output-file " + out);
    EXPECT_EQ(readFile(out), std::string(32748, 'x'));
}

TEST_F(TokenMethodsTest, EachKindOfBinaryFileStopsAtTwoHundredFifty) {
    login();
    // 250 private files, all empty.
    for (int i = 0; i < 250; ++i) {
        ASSERT_EQ(call("createBinaryFile", {kDevice, "p" + std::to_string(i), "", true}),
                  "\"p" + std::to_string(i) + "\"");
    }
    // The 251st private file is refused with 190, but a public one is still accepted, so each kind
    // has its own limit.
    EXPECT_EQ(both("createBinaryFile", {kDevice, "p250", "", true}), "code 190");
    EXPECT_EQ(call("createBinaryFile", {kDevice, "public", "", false}), "\"public\"");
}

TEST_F(TokenMethodsTest, BothPinChangesAreWhatTheTokenThenTakes) {
    const std::string changed = "11223344";
    const std::string reset = "55667788";
    // The user's own change needs no login here.
    EXPECT_EQ(call("changePin", {kDevice, p11test::kUserPin, changed, FB::VariantMap()}, true),
              "undefined");
    // Passing a PIN makes pkcs11-tool log in with it: the new PIN opens the slot, and the old one
    // gets CKR_PIN_INCORRECT.
    EXPECT_NE(objects(changed).find("Using slot 0"), std::string::npos);
    EXPECT_NE(objects(p11test::kUserPin).find("CKR_PIN_INCORRECT"), std::string::npos);
    // A wrong old PIN gives 17 in both modes.
    EXPECT_EQ(both("changePin", {kDevice, kWrongPin, reset, FB::VariantMap()}), "code 17");

    // The administrator sets a new user PIN on a device nobody is logged in to.
    EXPECT_EQ(
        call("changePin", {kDevice, p11test::kSoPin, reset, FB::VariantMap{{"useAdminPin", true}}}),
        "undefined");
    // The administrator's reset takes effect: the reset PIN opens the token, and the user's
    // changed PIN no longer does.
    EXPECT_NE(objects(reset).find("Using slot 0"), std::string::npos);
    EXPECT_NE(objects(changed).find("CKR_PIN_INCORRECT"), std::string::npos);
    // The page logs in with the reset PIN.
    EXPECT_EQ(call("login", {kDevice, reset}), "undefined");
}

TEST_F(TokenMethodsTest, DeviceInformationByKind) {
    // Token information as pkcs11-tool prints it.
    const std::string info = tool("-T");
    // The text after the name's colon, up to the end of its line.
    const auto field = [&info](const std::string& name) {
        // The first colon after the field name starts the value, which ends at the next newline
        // and is trimmed.
        const size_t colon = info.find(':', info.find(name));
        return boost::trim_copy(info.substr(colon + 1, info.find('\n', colon) - colon - 1));
    };
    char serial[32];
    // The serial is read as hex and written as ten zero-padded decimal digits in quotes, so "ff"
    // would become "0000000255". The 32 bytes hold the quotes, up to 20 digits and the NUL.
    snprintf(serial, sizeof serial, "\"%010llu\"", std::stoull(field("serial num"), nullptr, 16));

    // Kind 0 is the device type, the same 1 that getDeviceType returns.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 0}), "1");
    EXPECT_EQ(call("getDeviceType", {kDevice}, true), "1");
    // Kinds 3 and 4 are the token's label and model fields.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 3}), "\"" + field("token label") + "\"");
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 4}, true), "\"" + field("token model") + "\"");
    EXPECT_EQ(call("getDeviceModel", {kDevice}), "\"Tavinel ONYX\"");
    // Kind 5 is the serial in the decimal form built above.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 5}), serial);
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 6}), "\"Tavinel software reader 0\"");
    // Kind 7 is the formats list, and kind 8 the features object.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 7}, true), "[1]");
    const std::string features = call("getDeviceInfo", {kDevice, 8});
    EXPECT_NE(features.find("pin2:false"), std::string::npos) << features;
    EXPECT_NE(features.find("visualization:false"), std::string::npos) << features;
    EXPECT_NE(features.find("interfaces:["), std::string::npos) << features;
    // Kind 10 is the algorithms list, and kind 11 the mechanisms object with its four groups.
    const std::string algorithms = call("getDeviceInfo", {kDevice, 10});
    EXPECT_TRUE(boost::starts_with(algorithms, "[1,2,4")) << algorithms;
    const std::string mechanisms = call("getDeviceInfo", {kDevice, 11}, true);
    for (const char* key : {"cipher:{", "hash:{", "keyExchange:{", "sign:{"}) {
        EXPECT_NE(mechanisms.find(key), std::string::npos) << mechanisms;
    }
    // Kind 13 is the pins object, whose retriesLeft matches kind 12.
    const std::string pins = call("getDeviceInfo", {kDevice, 13});
    EXPECT_NE(pins.find("isPinCached:false"), std::string::npos) << pins;
    EXPECT_NE(pins.find("retriesLeft:" + call("getDeviceInfo", {kDevice, 12})), std::string::npos)
        << pins;
    // Kind 2 is whether the PIN is cached, false while none is saved.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 2}), "false");
    // Kind 14 answers the same in both modes.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 14}, true), call("getDeviceInfo", {kDevice, 14}));
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 16}), "\"Tavinel ONYX (software)\"");
}

TEST_F(TokenMethodsTest, LoginMarksBelongToOnePageObject) {
    login();
    // A second login by the same page object is error 93.
    EXPECT_EQ(both("login", {kDevice, p11test::kUserPin}), "code 93");
    EXPECT_EQ(call("logout", {kDevice}), "undefined");
    // Without a mark and without a cached PIN the lookup logs the token out first.
    EXPECT_EQ(call("logout", {kDevice}, true), "code 19");
    // After the second logout the token is no longer logged in.
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 1}), "false");

    // A cached PIN keeps the token logged in for a page object without a mark.
    login();
    // The PIN is saved after login, and kind 2 then shows it cached.
    EXPECT_EQ(call("savePin", {kDevice}, true), "undefined");
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 2}), "true");
    // With the PIN cached, both logouts succeed, unlike the second logout above, which gave 19.
    EXPECT_EQ(call("logout", {kDevice}), "undefined");
    EXPECT_EQ(call("logout", {kDevice}), "undefined");
    // removePin answers true when it dropped a cached PIN and false when there was none, and kind
    // 2 then shows no cached PIN.
    EXPECT_EQ(call("removePin", {kDevice}, true), "true");
    EXPECT_EQ(call("removePin", {kDevice}), "false");
    EXPECT_EQ(call("getDeviceInfo", {kDevice, 2}), "false");
}
