// Pages over a token that fails, goes or is swapped for another at any module call: both
// plug-ins' page objects over the software token, behind a module that counts their calls and,
// at a chosen call, fails it, pulls the token out of its slot or puts another token in its place
// (tests/support/p11-call-counter.cpp). Every page method is counted once, then run again with a
// fault at its calls (a sample, below); after each the plug-in has answered, nothing reached the
// token the page did not list, no PIN try was spent, and later calls answer 3 (an empty slot), 24
// (another token) or succeed as the slot says. The faults such runs found come first, each on its
// own: a refused format, a token pulled as its PIN changes, a token whose cached PIN's login
// fails, an emptied slot, and hashing left on a token after the operation that asked for it.
#include "page_faults_fixture.h"

namespace pagefaults {

std::vector<Scenario> PageFaults::allScenarios() {
    const json none = json::object();
    const json hash =
        "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:00:01:02:03:04:05:06:07:"
        "08:09:0a:0b:0c:0d:0e:0f";
    const json onToken = {{"useHardwareHash", true}};
    const std::string caText = readFile(TV_TEST_DATA_DIR "/gost-ca.pem");
    std::vector<Scenario> list = {
        {"enumerateDevices", "enumerateDevices", json::array(), Start::out, true},
        {"enumerateDevices of events", "enumerateDevices", json::array({{{"mode", 2}}}),
         Start::reinserted, true},
        {"getDeviceType", "getDeviceType", {0}, Start::out},
        {"getDeviceLabel", "getDeviceLabel", {0}, Start::out},
        {"getDeviceModel", "getDeviceModel", {0}, Start::out},
        {"login", "login", {0, kUserPin}, Start::out},
        {"logout", "logout", {0}, Start::loggedIn},
        {"changePin", "changePin", {0, kUserPin, kNewPin, none}, Start::out},
        {"changePin of a cached PIN", "changePin", {0, kUserPin, kNewPin, none}, Start::cached},
        {"changePin as administrator",
         "changePin",
         {0, kSoPin, kNewPin, {{"useAdminPin", true}}},
         Start::out},
        {"savePin", "savePin", {0}, Start::loggedIn},
        {"removePin", "removePin", {0}, Start::cached},
        {"unblockUserPin", "unblockUserPin", {0, kSoPin}, Start::out},
        {"formatToken",
         "formatToken",
         {0, {{"adminPin", kSoPin}, {"newUserPin", kUserPin}}},
         Start::out,
         true},
        {"getJournal", "getJournal", {0, kKeyId, none}, Start::loggedIn},
        {"generateKeyPair",
         "generateKeyPair",
         {0, nullptr, "m", {{"publicKeyAlgorithm", 2}, {"keySpec", 0}, {"paramset", "A"}}},
         Start::loggedIn},
        {"enumerateKeys", "enumerateKeys", {0, ""}, Start::loggedIn},
        {"getKeyLabel", "getKeyLabel", {0, kKeyId}, Start::loggedIn},
        {"setKeyLabel", "setKeyLabel", {0, kKeyId, "renamed"}, Start::loggedIn},
        {"getPublicKeyValue", "getPublicKeyValue", {0, kKeyId, none}, Start::loggedIn},
        {"deleteKeyPair", "deleteKeyPair", {0, kKeyId}, Start::loggedIn},
        {"getKeyByCertificate", "getKeyByCertificate", {0, s_handle}, Start::loggedIn},
        {"enumerateCertificates", "enumerateCertificates", {0, 1}, Start::out},
        {"importCertificate", "importCertificate", {0, caText, 2}, Start::loggedIn},
        {"getCertificate", "getCertificate", {0, s_handle}, Start::out},
        {"getCertificateInfo", "getCertificateInfo", {0, s_handle, 0}, Start::out},
        {"parseCertificate", "parseCertificate", {0, s_handle}, Start::out},
        {"parseCertificateFromString", "parseCertificateFromString", json::array({s_certificate}),
         Start::out, false, true, false},
        {"getCertLabel", "getCertLabel", {0, s_handle}, Start::loggedIn},
        {"setCertLabel", "setCertLabel", {0, s_handle, "renamed"}, Start::loggedIn},
        {"deleteCertificate", "deleteCertificate", {0, s_handle}, Start::loggedIn},
        {"enumerateStoreCertificates", "enumerateStoreCertificates", json::array({none}),
         Start::out, false, false, false},
        {"getStoreCertificate",
         "getStoreCertificate",
         {s_handle, none},
         Start::out,
         false,
         false,
         false},
        {"sign", "sign", {0, s_handle, "data", 0, none}, Start::loggedIn},
        {"sign through the cache", "sign", {0, s_handle, "data", 0, none}, Start::cached},
        {"verify", "verify", {0, s_signature, {{"verifyCertificate", false}}}, Start::out},
        {"authenticate", "authenticate", {0, s_handle, "text"}, Start::loggedIn},
        {"rawSign", "rawSign", {0, kKeyId, hash, none}, Start::loggedIn},
        {"cmsEncrypt", "cmsEncrypt", {0, "", s_certificate, "secret", none}, Start::loggedIn},
        {"cmsDecrypt", "cmsDecrypt", {0, kKeyId, s_envelope, none}, Start::loggedIn},
        {"digest", "digest", {0, 2, "abc", onToken}, Start::out},
        {"derive", "derive", {0, kKeyId, s_publicKey, none}, Start::loggedIn},
        {"createPkcs10",
         "createPkcs10",
         {0,
          kKeyId,
          json::array({{{"rdn", "commonName"}, {"value", "me"}}}),
          none,
          {{"hashAlgorithm", 2}}},
         Start::loggedIn},
        {"createTsRequest",
         "createTsRequest",
         {"AAEC", 1, 2, none},
         Start::out,
         false,
         true,
         false},
        {"verifyTsResponse",
         "verifyTsResponse",
         {0, "AAEC", "AAEC", 1, none},
         Start::out,
         false,
         false},
        {"enumerateBinaryFiles", "enumerateBinaryFiles", {0}, Start::out},
        {"createBinaryFile", "createBinaryFile", {0, "g", "AAEC", false}, Start::loggedIn},
        {"readBinaryFile", "readBinaryFile", {0, "f"}, Start::out},
        {"deleteBinaryFile", "deleteBinaryFile", {0, "f"}, Start::loggedIn},
        {"getBinaryFileInfo", "getBinaryFileInfo", {0, "f", 0}, Start::out},
    };
    // The kinds of device information that take paths of their own: the session, the cache,
    // the serial, the hardware features, the mechanisms, the PIN state, the vendor's name.
    // The others are read as the serial is, with the token's extended information.
    for (const int info : {1, 2, 5, 8, 10, 13, 16}) {
        const Start setup =
            info == 1 ? Start::loggedIn : (info == 2 || info == 13 ? Start::cached : Start::out);
        list.push_back(
            {"getDeviceInfo " + std::to_string(info), "getDeviceInfo", {0, info}, setup});
    }
    list.push_back({"getKeyInfo", "getKeyInfo", {0, kKeyId, 1}, Start::loggedIn});
    return list;
}

// The faults such runs found, each where it was found first.

// After a format the token refused, the page is still on the token it listed: the device has a
// session on it again, logged out, and the page's kept PIN logs it back in. Another token put in
// the slot since is neither told nor touched: the administrator's operations, a format and
// saving the PIN answer 24 and leave it as it was.
TEST_F(PageFaults, ARefusedFormatLeavesThePageOnItsToken) {
    for (const PlugInKind& kind : s_kinds) {
        SCOPED_TRACE(kind.name);
        auto page = freshPage(kind, Start::loggedIn, true);
        const json wrongAdmin = {{"adminPin", "13572468"}};
        EXPECT_EQ(page->call("formatToken", {0, wrongAdmin}).code(), kPinIncorrect);
        EXPECT_EQ(page->call("getDeviceInfo", {0, 1}).text, "true");
        EXPECT_TRUE(page->call("sign", {0, s_handle, "data", 0, json::object()}).resolved());

        EXPECT_EQ(page->call("formatToken", {0, wrongAdmin}).code(), kPinIncorrect);
        swapToken(&s_places);
        const std::pair<const char*, json> calls[] = {
            {"unblockUserPin", {0, kOtherSoPin}},
            {"changePin", {0, kOtherSoPin, kNewPin, {{"useAdminPin", true}}}},
            {"changePin", {0, kOtherUserPin, kNewPin, json::object()}},
            {"formatToken", {0, {{"adminPin", kOtherSoPin}}}},
            {"savePin", {0}},
            {"getDeviceInfo", {0, 1}},
            {"getDeviceLabel", {0}},
        };
        for (const auto& call : calls) {
            const Answer answer = page->call(call.first, call.second);
            EXPECT_EQ(answer.code(), kAnotherToken) << call.first << ": " << answer.describe();
        }
        EXPECT_TRUE(otherUntouched(s_places.slot0)) << "the other token was acted on";
    }
}

// A token pulled (or failing) just after it took a new PIN: the page is told that it took it,
// the PIN change is stamped for the other hosts, and no call after it follows a token record
// that is gone; the token, put back, takes the new PIN.
TEST_F(PageFaults, ATokenPulledAsItsPinChangesIsToldWhatItDid) {
    const struct {
        const char* name;
        const char* method;
        json args;
        const char* operation;  // the module call that changes the PIN
        Fault fault;
        const char* pin;  // the user PIN the token has afterwards
    } rows[] = {
        {"changePin, pulled",
         "changePin",
         {0, kUserPin, kNewPin, json::object()},
         "C_SetPIN",
         Fault::pull,
         kNewPin},
        {"changePin, device error",
         "changePin",
         {0, kUserPin, kNewPin, json::object()},
         "C_SetPIN",
         Fault::fail,
         kNewPin},
        {"changePin as administrator, pulled",
         "changePin",
         {0, kSoPin, kNewPin, {{"useAdminPin", true}}},
         "C_InitPIN",
         Fault::pull,
         kNewPin},
        {"unblockUserPin, pulled",
         "unblockUserPin",
         {0, kSoPin},
         "C_EX_UnblockUserPIN",
         Fault::pull,
         kUserPin},
    };
    const PlugInKind& kind = s_kinds[0];
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string method = row.method;
        // Counted first: the record is read again at the call after the one that took the PIN.
        unsigned long first = 0;
        unsigned long made = 0;
        {
            auto page = freshPage(kind, Start::out);
            ASSERT_TRUE(
                callWithFault(*page, method, row.args, Fault::none, 0, &first, &made).resolved());
        }
        const std::vector<std::string> names = callNames(first, made);
        unsigned long after = 0;
        for (unsigned long n = 1; n < names.size() && after == 0; ++n) {
            after = names[n - 1] == row.operation ? n + 1 : 0;
        }
        ASSERT_NE(after, 0u);
        ASSERT_EQ(names[after - 1], "C_GetTokenInfo");

        auto page = freshPage(kind, Start::out);
        EXPECT_TRUE(callWithFault(*page, method, row.args, row.fault, after).resolved());
        if (row.fault == Fault::pull) {
            EXPECT_EQ(page->call("unblockUserPin", {0, kSoPin}).code(), kEmptySlot);
            EXPECT_EQ(page->call("changePin", {0, kUserPin, kNewPin, json::object()}).code(),
                      kEmptySlot);
            EXPECT_EQ(page->call("enumerateDevices", json::array()).text, "[]");
            fs::rename(s_places.aside, s_places.slot0);
            s_places.moved = false;
        }
        if (method == "changePin") {
            EXPECT_TRUE(processCrypto()->pinCache()->load(s_serial + " PIN change").has_value())
                << "no stamp of the change for the other hosts";
        }
        EXPECT_EQ(page->call("enumerateDevices", json::array()).text, "[0]");
        EXPECT_TRUE(page->call("login", {0, row.pin}).resolved());
        EXPECT_TRUE(triesIntact(s_places.slot0));
    }
}

// A token whose login with the cached PIN fails with a device error is left out of the listing
// and named in the log; the token in the next slot is listed and works.
TEST_F(PageFaults, ATokenWhoseCachedLoginFailsIsLeftOut) {
    const std::string log = s_dir + "/cached-login.log";
    FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
    const PlugInKind& kind = s_kinds[0];
    auto page = freshPage(kind, Start::cached);
    fs::copy(s_places.other, s_places.slot1, fs::copy_options::recursive);
    unsigned long first = 0;
    unsigned long made = 0;
    EXPECT_EQ(
        callWithFault(*page, "enumerateDevices", json::array(), Fault::none, 0, &first, &made).text,
        "[0,1]");
    const std::vector<std::string> names = callNames(first, made);
    unsigned long login = 0;
    for (unsigned long n = 1; n <= names.size() && login == 0; ++n) {
        login = names[n - 1] == "C_Login" ? n : 0;
    }
    ASSERT_NE(login, 0u) << "no cached login in the listing";

    EXPECT_EQ(callWithFault(*page, "enumerateDevices", json::array(), Fault::fail, login).text,
              "[1]");
    FB::Log::stopLogging();
    EXPECT_NE(readFile(log).find(s_serial), std::string::npos) << readFile(log);
    EXPECT_EQ(page->call("getDeviceLabel", {1}).text, json(kOtherLabel).dump());
    EXPECT_EQ(page->call("getDeviceLabel", {0}).code(), kEmptySlot);
    EXPECT_EQ(page->call("enumerateDevices", json::array()).text, "[0,1]");
    EXPECT_EQ(page->call("getDeviceInfo", {0, 1}).text, "true");
    EXPECT_TRUE(triesIntact(s_places.slot0));
}

// A slot emptied under a page that is not logged in is told as empty (3) by the calls that would
// first reach the device's session, as by the others.
TEST_F(PageFaults, AnEmptiedSlotIsToldAsEmpty) {
    for (const PlugInKind& kind : s_kinds) {
        SCOPED_TRACE(kind.name);
        auto page = freshPage(kind, Start::out);
        pullToken(&s_places);
        const std::pair<const char*, json> calls[] = {
            {"changePin", {0, kUserPin, kNewPin, json::object()}},
            {"changePin", {0, kSoPin, kNewPin, {{"useAdminPin", true}}}},
            {"unblockUserPin", {0, kSoPin}},
            {"authenticate", {0, s_handle, "text"}},
            {"digest", {0, 2, "abc", json({{"useHardwareHash", true}})}},
            {"login", {0, kUserPin}},
        };
        for (const auto& call : calls) {
            const Answer answer = page->call(call.first, call.second);
            EXPECT_EQ(answer.code(), kEmptySlot) << call.first << ": " << answer.describe();
        }
    }
}

// A method that names no token hashes in software, also after an operation that hashed on a
// token whose session is gone since: it makes no module call and answers.
TEST_F(PageFaults, AMethodWithoutATokenHashesInSoftware) {
    auto page = freshPage(s_kinds[0], Start::loggedIn);
    const json request = {0,
                          kKeyId,
                          json::array({{{"rdn", "commonName"}, {"value", "me"}}}),
                          json::object(),
                          {{"hashAlgorithm", 2}}};
    ASSERT_TRUE(page->call("createPkcs10", request).resolved());
    pullToken(&s_places);
    unsigned long made = 0;
    const Answer answer = callWithFault(*page, "createTsRequest", {"AAEC", 1, 2, json::object()},
                                        Fault::none, 0, nullptr, &made);
    EXPECT_TRUE(answer.resolved()) << answer.describe();
    EXPECT_EQ(made, 0u);
}

// The sweep, sampled so that it stays cheap (each module call of the software token reads all
// its slots, and sanitizers make that dear): every call of the PIN methods, with each fault; for
// every other method (a format's calls are mostly a listing's), each pair of consecutive calls (a
// call and the one before it) that no method before it made, with one fault, the three in turn.
// Consecutive calls of one entry count once. Each method runs through one of the two plug-ins,
// in turn: both make the same module calls, through the one core. Under the sanitizers only the
// PIN methods run, each of their calls with one fault, the three in turn.
TEST_F(PageFaults, EveryCallOfEveryMethodFailsGoesOrIsSwapped) {
    const std::vector<Scenario> scenarios = allScenarios();
    const Fault kFaults[] = {Fault::fail, Fault::pull, Fault::swap};
    std::set<std::pair<std::string, std::string>> pairsDone;
    std::map<std::string, unsigned long> runs;
    unsigned long methodsCounted = 0;
    unsigned long turn = 0;
    for (size_t index = 0; index < scenarios.size(); ++index) {
        const Scenario& scenario = scenarios[index];
        const PlugInKind& kind = s_kinds[index % s_kinds.size()];
        const bool everyCall = pinMethod(scenario.method);
        if (kSanitized && !everyCall) {
            continue;
        }
        unsigned long first = 0;
        unsigned long made = 0;
        {
            auto page =
                scenario.device ? freshPage(kind, scenario.setup) : std::make_unique<Page>(kind);
            const Answer answer =
                callWithFault(*page, scenario.method, scenario.args, Fault::none, 0, &first, &made);
            EXPECT_TRUE(answer.resolved() || !scenario.resolves)
                << kind.name << " " << scenario.name << ": " << answer.describe();
            EXPECT_TRUE(scenario.device || made == 0)
                << kind.name << " " << scenario.name << " made module calls";
        }
        ++methodsCounted;
        const std::vector<std::string> names = callNames(first, made);
        for (unsigned long n = 1; n <= made; ++n) {
            const std::string& entry = names[n - 1];
            const std::string before = n > 1 ? names[n - 2] : std::string();
            if (before == entry || (!everyCall && !pairsDone.insert({before, entry}).second)) {
                continue;
            }
            const auto faults = everyCall && !kSanitized
                                    ? std::vector<Fault>(std::begin(kFaults), std::end(kFaults))
                                    : std::vector<Fault>{kFaults[turn++ % 3]};
            for (const Fault fault : faults) {
                // A format is by slot: the slot is asked for its token right before, but the
                // module binds the format to no session, so a token swapped in at the very calls
                // of the format is formatted (no person swaps tokens that fast).
                if (fault == Fault::swap && scenario.method == "formatToken" &&
                    (entry == "C_CloseAllSessions" || entry == "C_EX_FormatToken")) {
                    continue;
                }
                SCOPED_TRACE(std::string(kind.name) + " " + scenario.name + ": " +
                             faultName(fault) + " at call " + std::to_string(n) + " of " +
                             std::to_string(made) + " (" + entry + ")");
                auto page = freshPage(kind, scenario.setup, fault == Fault::swap);
                const Answer answer =
                    callWithFault(*page, scenario.method, scenario.args, fault, n);
                checkAfterFault(*page, scenario, fault, answer);
                ++runs[faultName(fault)];
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
    std::printf("%lu methods counted;", methodsCounted);
    for (const auto& entry : runs) {
        std::printf(" %s: %lu runs;", entry.first.c_str(), entry.second);
    }
    std::printf("\n");
}

}  // namespace pagefaults
