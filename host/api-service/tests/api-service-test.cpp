// The API service over stub tokens, a stub token manager and trust store, and a keeper that
// records what it is asked: the tables, the certificate filter, login outcomes, and which TLS
// contexts connect sets and a token's removal takes away.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/utsname.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api-service-impl.h"
#include "support/test-certificate.h"

namespace {

using Site = std::pair<std::string, uint16_t>;

// Provides what ApiServiceTemplate calls on a token: the three identity texts used for GUIDs,
// certificates, privateKey and login.
class StubToken {
public:
    explicit StubToken(std::string serial) : m_serial(std::move(serial)) {}
    const std::string& manufacturerId() const { return m_manufacturer; }
    const std::string& model() const { return m_model; }
    const std::string& serialNumber() const { return m_serial; }
    // Elements are unique_ptrs, so each TokenCert keeps its address as more are added, and the
    // X509 pointers handed out stay usable.
    const std::vector<std::unique_ptr<TokenCert>>& certificates() const { return m_certificates; }

    // Adds a certificate; its key is found unless `withKey` is false.
    X509* addCertificate(const std::string& cn, bool withKey = true) {
        return add(testing_support::makeSelfSignedCertificate(cn), withKey);
    }
    X509* add(openssl::X509Ptr certificate, bool withKey) {
        X509* const x509 = certificate.get();
        m_certificates.push_back(std::make_unique<TokenCert>(x509, std::vector<unsigned char>{}));
        if (withKey) {
            // An empty EVP_PKEY is enough: the tests only compare the key's pointer. m_keys is
            // keyed by the stored TokenCert's X509 pointer, which is what privateKey looks up.
            m_keys.emplace(m_certificates.back()->x509(), openssl::EvpPkeyPtr(EVP_PKEY_new()));
        }
        return m_certificates.back()->x509();
    }
    EVP_PKEY* privateKey(const TokenCert& certificate) {
        const auto key = m_keys.find(certificate.x509());
        // A certificate added with withKey false gets nullptr here, which connect reports as
        // privateKeyNotFound.
        return key == m_keys.end() ? nullptr : key->second.get();
    }
    void login(const std::string& pin) {
        // Every PIN is recorded, even when the failure hook then throws.
        m_pins.push_back(pin);
        if (m_loginFailure) {
            m_loginFailure();
        }
    }

    // When set, login throws whatever this throws, which lets a test choose the pkcs11 exception.
    std::function<void()> m_loginFailure;
    std::vector<std::string> m_pins;

private:
    std::string m_manufacturer = "Morvik Co.";
    std::string m_model = "Tavinel ONYX";
    std::string m_serial;
    std::vector<std::unique_ptr<TokenCert>> m_certificates;
    std::map<X509*, openssl::EvpPkeyPtr> m_keys;
};

struct StubTokenManager {
    // Returns a copy; the service reads this list only in its constructor.
    std::vector<std::shared_ptr<StubToken>> tokens() const { return m_tokens; }
    void startEventLoop() {
        // A start that throws does not count; m_starts counts successful starts only.
        if (m_failStart) {
            throw std::runtime_error("no event loop");
        }
        ++m_starts;
    }
    std::vector<std::shared_ptr<StubToken>> m_tokens;
    bool m_failStart = false;
    int m_starts = 0;
};

struct StubCertManager {
    StubCertManager() : m_store(X509_STORE_new()) {}
    X509_STORE* store() const { return m_store.get(); }
    // Counts update calls, so a test can see that each connect refreshed the store.
    void update() noexcept { ++m_updates; }
    openssl::X509StorePtr m_store;
    int m_updates = 0;
};

enum class StubState { connected = 0, disconnected = 1 };

// Supplies the four types ApiServiceTemplate takes from its Helper.
struct StubHelper {
    using TokenManager = StubTokenManager;
    using CertManager = StubCertManager;
    using Token = StubToken;
    using TokenState = StubState;
};

class RecordingKeeper final : public CredentialKeeper {
public:
    // The hook runs before anything is stored, so a failing set changes neither m_contexts nor
    // m_sets.
    void setCredential(std::string_view host, uint16_t port, EVP_PKEY* key, X509* cert) override {
        if (m_failure) {
            m_failure();
        }
        // Keyed by site, so a second set for the same host and port replaces the first context.
        m_contexts[{std::string(host), port}] = {key, cert};
        ++m_sets;
    }
    void removeCredential(std::string_view host, uint16_t port) override {
        // Every removal is recorded in call order, even for a site that has no context.
        m_removed.emplace_back(std::string(host), port);
        m_contexts.erase({std::string(host), port});
    }
    std::map<Site, std::pair<EVP_PKEY*, X509*>> m_contexts;
    std::vector<Site> m_removed;
    std::function<void()> m_failure;
    int m_sets = 0;
};

using Service = ApiServiceTemplate<StubHelper>;

// Passed to the service as the proxy auth and expected back unchanged from proxyInfo.
const std::string kAuth = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LXNlYzE=";

class ApiServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<StubToken> addToken(const std::string& serial, int certificates) {
        auto token = std::make_shared<StubToken>(serial);
        for (int i = 0; i < certificates; ++i) {
            token->addCertificate(serial + "-" + std::to_string(i));
        }
        m_manager.m_tokens.push_back(token);
        return token;
    }
    Service& service() {
        // The service is built on first use. Tokens added with addToken before that enter through
        // the constructor; any token made later can arrive only through onTokenState.
        if (!m_service) {
            m_service =
                std::make_unique<Service>(&m_manager, &m_certManager, &m_keeper, 4433, kAuth);
        }
        return *m_service;
    }
    std::vector<api::Cert> certs(const std::string& filter) {
        std::vector<api::Cert> result;
        service().queryCerts(result, filter);
        return result;
    }
    std::vector<std::string> tokenGuids() {
        std::vector<api::Token> tokens;
        service().queryTokens(tokens);
        std::vector<std::string> guids;
        for (const auto& t : tokens) {
            guids.push_back(t.guid);
        }
        // Sorted because queryTokens returns tokens in hash-map order.
        std::sort(guids.begin(), guids.end());
        return guids;
    }
    // The GUID of the token's certificate number `index`.
    static std::string certGuid(const StubToken& token, size_t index) {
        // Recomputed as the service does, from the certificate and the token's GUID, so it names
        // the same entry only while the token's identity texts are unchanged.
        return makeTokenCertGuid(token.certificates().at(index)->x509(), makeTokenGuid(token));
    }

    StubTokenManager m_manager;
    StubCertManager m_certManager;
    RecordingKeeper m_keeper;
    std::unique_ptr<Service> m_service;
};

// Runs `call` and returns the api::Exception it raised, failing the test when none comes.
template <typename Call>
api::Exception failure(Call call) {
    // Any exception other than api::Exception propagates and fails the test by itself.
    try {
        call();
    } catch (const api::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "no api::Exception";
    // Returns a default api::Exception after the failure, so the caller's checks still run.
    return {};
}

// Both the code and additionalInfo must match exactly; an empty text means no text was given.
void expectFailure(const api::Exception& e, api::ErrorCode::type code, const std::string& text) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.additionalInfo, text);
}

std::string der(X509* certificate) {
    // With a null output pointer, i2d_X509 allocates the buffer, which is then released with
    // OPENSSL_free. The result is what cert.body must equal.
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    std::string result(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return result;
}

TEST_F(ApiServiceTest, TokensPresentAtConstructionAndTheirCertificates) {
    const auto a = addToken("A", 2);
    const auto b = addToken("B", 1);
    std::vector<std::string> expected = {makeTokenGuid(*a), makeTokenGuid(*b)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tokenGuids(), expected);

    // Tag 0 selects token certificates only: A's two and B's one make 3.
    const auto all = certs(R"({"tags":[0]})");
    ASSERT_EQ(all.size(), 3u);
    std::map<std::string, api::Cert> byGuid;
    for (const auto& c : all) {
        byGuid[c.guid] = c;
    }
    // Each certificate is looked up by its expected GUID, so the order queryCerts returns does not
    // matter.
    for (const auto& [token, index] : {std::pair{a, 0}, {a, 1}, {b, 0}}) {
        const api::Cert& c = byGuid.at(certGuid(*token, index));
        EXPECT_EQ(c.body, der(token->certificates()[index]->x509()));
        EXPECT_EQ(c.tags, std::vector<api::CertTag::type>{api::CertTag::user});
        EXPECT_TRUE(c.__isset.tokenGuid);
        EXPECT_EQ(c.tokenGuid, makeTokenGuid(*token));
    }
}

TEST_F(ApiServiceTest, CertificateFilter) {
    const auto a = addToken("A", 2);
    addToken("B", 1);
    const auto anchor = testing_support::makeSelfSignedCertificate("anchor");
    X509_STORE_add_cert(m_certManager.store(), anchor.get());
    const std::string guidA = makeTokenGuid(*a);

    struct Case {
        std::string filter;
        size_t user;
        size_t trusted;
    };
    // In order: a filter with no tag 0 or 1 gives nothing; a top-level array or number gives
    // nothing; a bare number counts as a one-tag list; trailing space is accepted; an empty
    // tokenGuids list means all tokens; a single string in tokenGuids restricts the result to A's
    // two certificates.
    const Case cases[] = {
        {"{}", 0, 0},
        {R"({"tags":[]})", 0, 0},
        {R"({"tags":[2,7]})", 0, 0},
        {R"([0,1])", 0, 0},
        {R"(0)", 0, 0},
        {R"({"tags":0})", 3, 0},
        {R"({"tags":[1]})", 0, 1},
        {R"({"tags":[1,0]} )", 3, 1},
        {R"({"tags":[0],"tokenGuids":[]})", 3, 0},
        {R"({"tags":[0],"tokenGuids":["1#nothing"]})", 0, 0},
        {R"({"tags":[0,1],"tokenGuids":")" + guidA + R"("})", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto result = certs(c.filter);
        ASSERT_EQ(result.size(), c.user + c.trusted);
        for (size_t i = 0; i < result.size(); ++i) {
            const bool user = i < c.user;  // token certificates come first
            EXPECT_EQ(result[i].tags[0], user ? api::CertTag::user : api::CertTag::trusted);
            EXPECT_EQ(result[i].__isset.tokenGuid, user);
        }
    }
    // A trusted certificate's GUID and body both come from the anchor's DER alone.
    const auto trusted = certs(R"({"tags":[1]})");
    EXPECT_EQ(trusted[0].guid, makeTrustedCertGuid(anchor.get()));
    EXPECT_EQ(trusted[0].body, der(anchor.get()));

    // Empty, truncated and trailing-text inputs are all parse errors, reported as wrongArguments
    // with the library's message.
    for (const char* text : {"", "{", R"({"tags":[0]} x)"}) {
        SCOPED_TRACE(text);
        const auto e = failure([&] { certs(text); });
        EXPECT_EQ(e.code, api::ErrorCode::wrongArguments);
        EXPECT_NE(e.additionalInfo.find("[json.exception.parse_error."), std::string::npos);
    }
    // The library quotes the byte it stopped at: here the first of a two-byte character, which
    // must not reach the reply as it is.
    for (const char* text : {"\xC3\xA9", "{\"tags\":[0]}\xD0\x96"}) {
        SCOPED_TRACE(text);
        const auto e = failure([&] { certs(text); });
        EXPECT_EQ(e.code, api::ErrorCode::wrongArguments);
        EXPECT_NE(e.additionalInfo.find("[json.exception.parse_error.101]"), std::string::npos);
        // dump throws on invalid UTF-8, so this passes only if the raw byte was kept out of the
        // text.
        EXPECT_NO_THROW(nlohmann::json(e.additionalInfo).dump()) << e.additionalInfo;
    }
    const struct {
        const char* filter;
        const char* text;
    } wrongTypes[] = {
        {R"({"tags":["0"]})", "[json.exception.type_error.302] type must be number, but is string"},
        {R"({"tags":[true]})",
         "[json.exception.type_error.302] type must be number, but is boolean"},
        {R"({"tags":[0],"tokenGuids":[1]})",
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    // Type errors reach queryCerts' general branch, with the library's message passed on
    // unchanged.
    for (const auto& c : wrongTypes) {
        SCOPED_TRACE(c.filter);
        expectFailure(failure([&] { certs(c.filter); }), api::ErrorCode::general, c.text);
    }
}

// A tag is taken only as an integer within int's range; any other number is refused as a wrong
// argument, before it is converted.
TEST_F(ApiServiceTest, CertificateFilterTagsOutsideIntAreRefused) {
    addToken("A", 1);
    // A 115-digit integer, far beyond any 64-bit integer, so the JSON parser reads it as a
    // floating-point number.
    const std::string huge = std::string(114, '1') + "0";
    const struct {
        std::string tag;
        std::optional<api::ErrorCode::type> code;  // none: the filter is taken
        size_t user;
    } cases[] = {
        {huge, api::ErrorCode::wrongArguments, 0},
        {"-" + huge, api::ErrorCode::wrongArguments, 0},
        {"1e300", api::ErrorCode::wrongArguments, 0},
        {"2147483648", api::ErrorCode::wrongArguments, 0},
        {"-2147483649", api::ErrorCode::wrongArguments, 0},
        {"18446744073709551616", api::ErrorCode::wrongArguments, 0},
        {"0.5", api::ErrorCode::wrongArguments, 0},
        {"-0.5", api::ErrorCode::wrongArguments, 0},
        // A fraction a double would round to an integer.
        {"0.99999999999999999999", api::ErrorCode::wrongArguments, 0},
        {"\"0\"", api::ErrorCode::general, 0},
        {"0", std::nullopt, 1},
        {"0.0", std::nullopt, 1},
        {"-0", std::nullopt, 1},
        {"2147483647", std::nullopt, 0},
        {"-2147483648", std::nullopt, 0},
    };
    // Each tag goes alone into a tags list. "0.0" and "-0" are taken as tag 0 and select A's one
    // certificate; the int limits are accepted but match no certificate.
    for (const auto& c : cases) {
        const std::string filter = R"({"tags":[)" + c.tag + "]}";
        SCOPED_TRACE(filter);
        if (!c.code) {
            EXPECT_EQ(certs(filter).size(), c.user);
            continue;
        }
        const auto e = failure([&] { certs(filter); });
        EXPECT_EQ(e.code, *c.code);
        if (*c.code == api::ErrorCode::wrongArguments) {
            // rfind with position 0 tests only for this prefix; the rest of the text quotes the
            // refused number.
            EXPECT_EQ(e.additionalInfo.rfind("tag must be an integer from -2147483648 to "
                                             "2147483647, but is ",
                                             0),
                      0u)
                << e.additionalInfo;
        }
    }
}

TEST_F(ApiServiceTest, Login) {
    const auto token = addToken("A", 1);
    const std::string guid = makeTokenGuid(*token);
    // The empty PIN is refused before the GUID is looked up, so the unknown GUID is never reported
    // and additionalInfo stays empty.
    expectFailure(failure([&] { service().login("1#nothing", ""); }), api::ErrorCode::wrongPin, "");
    expectFailure(failure([&] { service().login("1#nothing", "1234"); }),
                  api::ErrorCode::wrongArguments, "Token with such guid is absent");

    // A successful login passes the PIN to the token exactly once.
    service().login(guid, "12345678");
    EXPECT_EQ(token->m_pins, std::vector<std::string>{"12345678"});

    struct Case {
        std::function<void()> raise;
        api::ErrorCode::type code;
        const char* text;
    };
    // The exception's what() text reaches additionalInfo unchanged. Only the two PIN errors get
    // their own codes; already-logged-in becomes general.
    const Case cases[] = {
        {[] { throw tavinel::pkcs11::PinIncorrectException(); }, api::ErrorCode::wrongPin,
         "PKCS11: CKR_PIN_INCORRECT"},
        {[] { throw tavinel::pkcs11::PinLockedException(); }, api::ErrorCode::blockedPin,
         "PKCS11: CKR_PIN_LOCKED"},
        {[] { throw tavinel::pkcs11::UserAlreadyLoggedInException(); }, api::ErrorCode::general,
         "PKCS11: CKR_USER_ALREADY_LOGGED_IN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same token is used throughout; each case replaces the hook left by the one before.
        token->m_loginFailure = c.raise;
        expectFailure(failure([&] { service().login(guid, "0000"); }), c.code, c.text);
    }
}

TEST_F(ApiServiceTest, EventLoopStartsOnce) {
    m_manager.m_failStart = true;
    EXPECT_THROW(service().startEventLoop(), std::runtime_error);
    m_manager.m_failStart = false;
    service().startEventLoop();  // a failed start can be repeated
    expectFailure(failure([&] { service().startEventLoop(); }), api::ErrorCode::general,
                  "Event loop has been already started");
    // Only the second call reached the manager successfully; the failed first call and the refused
    // third leave one start.
    EXPECT_EQ(m_manager.m_starts, 1);
}

TEST_F(ApiServiceTest, ProxyAndNativeInfo) {
    api::ProxyInfo proxy;
    service().proxyInfo(proxy);
    EXPECT_EQ(proxy.port, 4433);
    EXPECT_EQ(proxy.auth, kAuth);
    api::NativeInfo native;
    service().nativeInfo(native);
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    // The expected platform is built from uname exactly as nativePlatform builds it.
    EXPECT_EQ(native.platform, std::string("linux-") + system.machine);
    // Must equal kTvlinkVersion, so it changes whenever that constant does.
    EXPECT_EQ(native.version, "6.1.1");
}

TEST_F(ApiServiceTest, ConnectRefusals) {
    const auto token = addToken("A", 1);
    token->addCertificate("no key", false);
    const auto anchor = testing_support::makeSelfSignedCertificate("anchor");
    X509_STORE_add_cert(m_certManager.store(), anchor.get());
    const std::string guid = certGuid(*token, 0);

    // Taken modulo 65536, 70000 would bind the certificate to port 4464.
    for (const int32_t port : {-1, 65536, 70000}) {
        SCOPED_TRACE(port);
        expectFailure(failure([&] { service().connect("localhost", port, guid); }),
                      api::ErrorCode::wrongArguments, "Port must be in 0..65535");
    }
    // A trusted certificate's GUID is not in the token tables, so connect refuses it just as it
    // refuses a made-up GUID.
    for (const std::string& unknown :
         {std::string("1#2#nothing"), makeTrustedCertGuid(anchor.get())}) {
        expectFailure(failure([&] { service().connect("localhost", 443, unknown); }),
                      api::ErrorCode::wrongArguments, "Token with such guid is absent");
    }
    // The second certificate was added without a key.
    expectFailure(failure([&] { service().connect("localhost", 443, certGuid(*token, 1)); }),
                  api::ErrorCode::privateKeyNotFound, "");
    // The hook makes setCredential throw before storing anything; connect maps this exception to
    // keyMismatch.
    m_keeper.m_failure = [] { throw KeyCertMismatch(__FILE__, __LINE__); };
    expectFailure(failure([&] { service().connect("localhost", 443, guid); }),
                  api::ErrorCode::keyMismatch, "Private key and the certificate do not match");
    m_keeper.m_failure = [] { throw std::runtime_error("no context"); };
    expectFailure(failure([&] { service().connect("localhost", 444, guid); }),
                  api::ErrorCode::general, "no context");
    // None of the four attempts stored a context.
    EXPECT_EQ(m_keeper.m_sets, 0);

    // None of the failed calls recorded its site: the token's removal takes nothing away.
    service().onTokenState(token, StubState::disconnected);
    EXPECT_TRUE(m_keeper.m_removed.empty());
    EXPECT_TRUE(tokenGuids().empty());
    EXPECT_TRUE(certs(R"({"tags":[0]})").empty());
}

TEST_F(ApiServiceTest, ConnectSetsTheContextAndRemovalTakesItsSitesAway) {
    const auto token = addToken("A", 2);
    service().connect("site.example", 443, certGuid(*token, 0));
    service().connect("b.example", 8443, certGuid(*token, 1));
    service().connect("b.example", 443, certGuid(*token, 1));
    service().connect("b.example", 443, certGuid(*token, 1));  // one site, context replaced
    // update and setCredential each ran for all four connects, although the token holds only three
    // sites.
    EXPECT_EQ(m_certManager.m_updates, 4);
    EXPECT_EQ(m_keeper.m_sets, 4);
    const auto& context = m_keeper.m_contexts.at({"site.example", 443});
    EXPECT_EQ(context.first, token->privateKey(*token->certificates()[0]));
    EXPECT_EQ(context.second, token->certificates()[0]->x509());

    service().onTokenState(token, StubState::disconnected);
    // The keeper sees the sites in Target's order: host first, then port.
    const std::vector<Site> removed = {
        {"b.example", 443}, {"b.example", 8443}, {"site.example", 443}};
    EXPECT_EQ(m_keeper.m_removed, removed);
    EXPECT_TRUE(certs(R"({"tags":[0]})").empty());
}

TEST_F(ApiServiceTest, ASiteBelongsToTheTokenThatConnectedItLast) {
    const auto a = addToken("A", 1);
    const auto b = addToken("B", 1);
    service().connect("site.example", 443, certGuid(*a, 0));
    service().connect("other.example", 443, certGuid(*a, 0));
    // B now holds site.example:443, so A keeps only other.example:443.
    service().connect("site.example", 443, certGuid(*b, 0));

    // A's removal leaves the context that B set for the same site.
    service().onTokenState(a, StubState::disconnected);
    // Only A's remaining site is taken away; B's context for site.example stays.
    EXPECT_EQ(m_keeper.m_removed, std::vector<Site>({{"other.example", 443}}));
    EXPECT_EQ(m_keeper.m_contexts.at({"site.example", 443}).second, b->certificates()[0]->x509());

    service().onTokenState(b, StubState::disconnected);
    EXPECT_EQ(m_keeper.m_removed.back(), Site("site.example", 443));
    EXPECT_TRUE(m_keeper.m_contexts.empty());
}

TEST_F(ApiServiceTest, AttachAndReattach) {
    // The service is built before the token exists, so the token enters only through the connected
    // event.
    service();
    const auto token = std::make_shared<StubToken>("A");
    token->addCertificate("first");
    service().onTokenState(token, StubState::disconnected);  // unknown: nothing happens
    service().onTokenState(token, StubState::connected);
    EXPECT_EQ(tokenGuids(), std::vector<std::string>{makeTokenGuid(*token)});
    service().connect("site.example", 443, certGuid(*token, 0));

    // The same token again without a removal in between: fresh certificates, the site stays.
    const auto again = std::make_shared<StubToken>("A");
    again->addCertificate("second");
    // The same serial gives the same token GUID: the old entries are forgotten and the new
    // certificate is entered.
    service().onTokenState(again, StubState::connected);
    const auto result = certs(R"({"tags":[0]})");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].guid, certGuid(*again, 0));
    EXPECT_TRUE(m_keeper.m_removed.empty());
    // The first object's certificate GUID was removed on re-entry, so connect no longer finds it.
    expectFailure(failure([&] { service().connect("x", 1, certGuid(*token, 0)); }),
                  api::ErrorCode::wrongArguments, "Token with such guid is absent");

    service().onTokenState(again, StubState::disconnected);
    // The site recorded under the first object is removed on the second's disconnect, because both
    // have the same token GUID.
    EXPECT_EQ(m_keeper.m_removed, std::vector<Site>({{"site.example", 443}}));
}

// A certificate that cannot be DER-encoded makes its GUID fail.
openssl::X509Ptr unencodable() {
    // A bare X509_new certificate has none of its fields set.
    return openssl::X509Ptr(X509_new());
}

TEST_F(ApiServiceTest, AFailingGuidLeavesTheTablesAsTheyWere) {
    const auto present = addToken("A", 1);
    service();
    const auto before = certs(R"({"tags":[0]})");

    // A new token whose second certificate has no GUID: neither it nor its first certificate
    // enters the tables.
    const auto broken = std::make_shared<StubToken>("B");
    broken->addCertificate("fine");
    // The second certificate's GUID fails inside name, before the tables are touched.
    broken->add(unencodable(), true);
    // onTokenState catches and logs the error, so the test goes on.
    service().onTokenState(broken, StubState::connected);
    EXPECT_EQ(tokenGuids(), std::vector<std::string>{makeTokenGuid(*present)});
    EXPECT_EQ(certs(R"({"tags":[0]})").size(), before.size());

    // The present token again, now with such a certificate: its entries stay as they were.
    const auto reattached = std::make_shared<StubToken>("A");
    reattached->add(unencodable(), true);
    // name fails before forget is reached, so A's old entries and GUIDs remain.
    service().onTokenState(reattached, StubState::connected);
    const auto after = certs(R"({"tags":[0]})");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].guid, before[0].guid);
    service().connect("site.example", 443, before[0].guid);
    // The old GUID still connects, and exactly one context was set.
    EXPECT_EQ(m_keeper.m_sets, 1);
}

}  // namespace
