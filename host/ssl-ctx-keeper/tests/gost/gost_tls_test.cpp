// GOST TLS 1.2 with the client key on a token, end to end: the software token holds a GOST key
// pair and a certtool certificate of it; the token manager finds it, the token logs in and gives
// its key through tvengine, the keeper makes the client context and the local proxy fetches a page
// from GnuTLS's gnutls-serv, which requires and verifies the client certificate. Suite 0xC102 is
// the only GOST suite GnuTLS speaks, so these contexts get it through the keeper's test-only
// setting. The keeper's own suites are then checked against openssl s_server with tvengine (the
// same engine on both ends: not an independent check). Runs inside run-in-netns.sh.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert-manager.h"
#include "support/child-process.h"
#include "support/loopback-socket.h"
#include "connection-handler.h"
#include "server.h"
#include "support/soft-tokens.h"
#include "ssl-ctx-keeper.h"
#include "support/test-folder.h"
#include "token-manager.h"

using token_testing::SoftTokenFolder;
using Keeper = SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>;
using Manager = TokenManagerTemplate<TokenManagerHelper>;
using Token = TokenTemplate<TokenHelper>;

namespace {

const std::string kSecret = "dGVzdC1zZWNyZXQtdGVzdC1zZWNyZXQtdGVzdC1zZWM=";
const std::string kPage = "<html>GOST page from the token's key</html>\n";
const char* kClientName = "Tavinel Test Client";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool listening(uint16_t port) {
    const int fd = testing_support::connectLoopback(port);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

void waitListening(uint16_t port, const std::string& log) {
    for (int i = 0; i < 300 && !listening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(listening(port)) << readFile(log);
}

// A server program whose output goes to a log file.
std::unique_ptr<ChildProcess> startLogged(const std::string& command, const std::string& log) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec " + command + " >'" + log + "' 2>&1"});
}

std::string commonName(X509* certificate) {
    char text[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

class GostTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        token_testing::useTvengine();
        s_folder = new SoftTokenFolder;
        SoftTokenFolder& t = *s_folder;
        const std::string work = t.file("");
        s_ca = token_testing::makeCerttoolCa(work);
        token_testing::run("sh '" + std::string(TV_GOST_PKI_SCRIPT) + "' '" + work + "pki' 2>&1");

        // The client's key pair is made on the token; certtool's CA certifies its public key,
        // and that certificate replaces the token's self-signed one.
        t.create(0, "client token");
        t.genGost(0, "c1", "self");
        s_caCert = work + "pki/ca.crt";
        token_testing::CerttoolCa pkiCa{work + "pki", s_caCert, work + "pki/ca.key"};
        token_testing::issueForKeyOf(pkiCa, t.file("self.pem"), kClientName, t.file("cli.pem"));
        t.deleteCertificates(0, "c1");
        t.importCert(0, t.file("cli.pem"), "c1");

        // The trust store: the test CA in "ROOT", nothing from the system.
        const std::string stores = work + "stores";
        token_testing::run("mkdir -p '" + stores + "/ROOT' '" + stores + "/CA' && cp '" + s_caCert +
                           "' '" + stores + "/ROOT/'");
        setenv("TV_CERT_STORE_DIR", stores.c_str(), 1);
        setenv("TV_SYSTEM_CA_DIR", "", 1);
        writeFile(work + "page.html", kPage);
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    void SetUp() override {
        m_module = std::make_unique<tavinel::pkcs11::Module>();
        m_manager = std::make_unique<Manager>(m_module.get());
        m_certManager = std::make_unique<CertManagerTemplate<CertManagerHelper>>();
    }

    void TearDown() override {
        if (m_server) {
            m_server->stop();
        }
        m_server.reset();
        m_handler.reset();
        m_keeper.reset();
        m_token.reset();
        m_credential = {};
        m_module->finalize();
        m_manager.reset();
        m_module.reset();
        unsetenv(kIanaGostSuiteVariable);
    }

    // The token's client certificate and, after login, its key.
    std::pair<const TokenCert*, EVP_PKEY*> clientCredential() {
        if (m_credential.second != nullptr) {
            return m_credential;
        }
        const auto tokens = m_manager->tokens();
        EXPECT_EQ(tokens.size(), 1u);
        m_token = tokens.at(0);
        const TokenCert* certificate = nullptr;
        for (const auto& c : m_token->certificates()) {
            if (commonName(c->x509()) == kClientName) {
                certificate = c.get();
            }
        }
        EXPECT_NE(certificate, nullptr);
        // Before login the private key is not visible; that miss is not remembered.
        EXPECT_EQ(m_token->privateKey(*certificate), nullptr);
        m_token->login(token_testing::kUserPin);
        EVP_PKEY* key = m_token->privateKey(*certificate);
        EXPECT_NE(key, nullptr);
        EXPECT_EQ(m_token->privateKey(*certificate), key);
        m_credential = {certificate, key};
        return m_credential;
    }

    // gnutls-serv serving the page over GOST, requiring and verifying a client certificate.
    static std::unique_ptr<ChildProcess> startGnutls(uint16_t port, const std::string& log) {
        const std::string pki = s_folder->file("pki");
        auto server = startLogged(
            "gnutls-serv --port " + std::to_string(port) + " --http --httpdata '" +
                s_folder->file("page.html") + "' --require-client-cert --verify-client-cert" +
                " --x509cafile '" + pki + "/ca.crt' --x509certfile '" + pki +
                "/srv-gost12-256.crt' --x509keyfile '" + pki + "/srv-gost12-256.key'" +
                " --priority 'NORMAL:-VERS-TLS1.3:+GOST-ALL'",
            log);
        waitListening(port, log);
        return server;
    }

    void startProxy(uint16_t upstreamPort) {
        m_keeper = std::make_unique<Keeper>(m_certManager.get());
        const auto credential = clientCredential();
        m_keeper->setCredential("localhost", upstreamPort, credential.second,
                                credential.first->x509());
        m_handler = std::make_unique<ConnectionHandler>(kSecret, *m_keeper);
        m_handler->setPaths("chrome-extension://ext/login.html",
                            "chrome-extension://ext/error.html");
        ConnectionHandler* handler = m_handler.get();
        m_server = std::make_unique<Server>(
            [handler](boost::asio::ip::tcp::socket s) { (*handler)(std::move(s)); },
            [handler] { handler->shutdown(); });
        m_server->start();
    }

    // curl as the browser: the status code, and the body in `body`.
    unsigned fetch(uint16_t upstreamPort, const std::string& path, std::string* body) {
        const std::string bodyFile = s_folder->file("body");
        ChildProcess curl({"curl", "-s", "-S", "-x",
                           "http://127.0.0.1:" + std::to_string(m_server->port()), "-H",
                           "X-Tvlink-Proxy-Auth: " + kSecret, "-o", bodyFile, "-w", "%{http_code}",
                           "http://localhost:" + std::to_string(upstreamPort) + path});
        const std::string status = curl.finish();
        *body = readFile(bodyFile);
        return static_cast<unsigned>(std::stoul("0" + status));
    }

    static SoftTokenFolder* s_folder;
    static token_testing::CerttoolCa s_ca;
    static std::string s_caCert;
    std::unique_ptr<tavinel::pkcs11::Module> m_module;
    std::unique_ptr<Manager> m_manager;
    std::unique_ptr<CertManagerTemplate<CertManagerHelper>> m_certManager;
    std::shared_ptr<Token> m_token;
    std::pair<const TokenCert*, EVP_PKEY*> m_credential{nullptr, nullptr};
    std::unique_ptr<Keeper> m_keeper;
    std::unique_ptr<ConnectionHandler> m_handler;
    std::unique_ptr<Server> m_server;
};

SoftTokenFolder* GostTlsTest::s_folder = nullptr;
token_testing::CerttoolCa GostTlsTest::s_ca;
std::string GostTlsTest::s_caCert;

TEST_F(GostTlsTest, ProxyFetchesFromGnutlsWithTheTokensKey) {
    setenv(kIanaGostSuiteVariable, "1", 1);
    const std::string log = s_folder->file("gnutls-serv.log");
    const uint16_t port = freePort();
    const auto server = startGnutls(port, log);
    startProxy(port);

    std::string body;
    EXPECT_EQ(fetch(port, "/", &body), 200u) << readFile(log);
    EXPECT_EQ(body, kPage);
    const std::string served = readFile(log);
    EXPECT_NE(served.find("Subject: CN=Tavinel Test Client"), std::string::npos) << served;
    EXPECT_NE(served.find("The certificate is trusted"), std::string::npos) << served;
    EXPECT_NE(served.find("(VKO-GOST-12)-(GOST28147-TC26Z-CNT)-(GOST28147-TC26Z-IMIT)"),
              std::string::npos)
        << served;
}

// gnutls-serv closes each connection after its answer; every later connection through the proxy
// resumes the session of the first, as gnutls-serv reports it: the token signs once.
TEST_F(GostTlsTest, LaterConnectionsToAClosingSiteResume) {
    setenv(kIanaGostSuiteVariable, "1", 1);
    const std::string log = s_folder->file("gnutls-serv-resuming.log");
    const uint16_t port = freePort();
    const auto server = startGnutls(port, log);
    startProxy(port);
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    constexpr std::size_t kConnections = 8;
    for (std::size_t i = 0; i < kConnections; ++i) {
        std::string body;
        ASSERT_EQ(fetch(port, "/", &body), 200u) << readFile(log);
        ASSERT_EQ(body, kPage);
    }
    const std::string served = readFile(log);
    EXPECT_EQ(count(served, "- Session ID:"), kConnections) << served;
    EXPECT_EQ(count(served, "*** This is a resumed session"), kConnections - 1) << served;
}

// Without the test-only suite the client offers only suites GnuTLS lacks: no page.
TEST_F(GostTlsTest, GnutlsRefusesTheKeepersOwnSuites) {
    const std::string log = s_folder->file("gnutls-serv-refusing.log");
    const uint16_t port = freePort();
    const auto server = startGnutls(port, log);
    startProxy(port);
    std::string body;
    EXPECT_NE(fetch(port, "/", &body), 200u);
    EXPECT_EQ(body.find(kPage), std::string::npos);
    EXPECT_EQ(readFile(log).find("Tavinel Test Client"), std::string::npos);
}

TEST_F(GostTlsTest, KeeperOffersTls12AndItsTwoGostSuites) {
    const auto suites = [this] {
        Keeper keeper(m_certManager.get());
        const auto credential = clientCredential();
        keeper.setCredential("localhost", 1, credential.second, credential.first->x509());
        const SslCtxPtr ctx = keeper.sslCtx("localhost", 1);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
        // What a connection offers: the list as far as the enabled versions allow.
        SSL* ssl = SSL_new(ctx.get());
        STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
        std::vector<std::string> names;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        }
        sk_SSL_CIPHER_free(ciphers);
        SSL_free(ssl);
        return names;
    };
    EXPECT_EQ(suites(), (std::vector<std::string>{"LEGACY-GOST2012-GOST8912-GOST8912",
                                                  "GOST2001-GOST89-GOST89"}));
    setenv(kIanaGostSuiteVariable, "1", 1);
    EXPECT_EQ(suites(), (std::vector<std::string>{"LEGACY-GOST2012-GOST8912-GOST8912",
                                                  "GOST2001-GOST89-GOST89",
                                                  "IANA-GOST2012-GOST8912-GOST8912"}));
}

// The keeper's own suites need a peer that speaks them: openssl s_server with tvengine.
TEST_F(GostTlsTest, ProxyFetchesOverTheKeepersOwnSuitesFromOpensslWithTvengine) {
    struct Case {
        const char* suite;
        const char* serverKey;
    };
    const Case cases[] = {
        {"LEGACY-GOST2012-GOST8912-GOST8912", "gost12-256"},
        {"GOST2001-GOST89-GOST89", "gost01"},
    };
    const std::string pki = s_folder->file("pki");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suite);
        const std::string log = s_folder->file(std::string("s_server-") + c.suite + ".log");
        const uint16_t port = freePort();
        const auto server = startLogged(
            std::string("openssl s_server -engine '") + TV_ENGINE_PATH + "' -accept 127.0.0.1:" +
                std::to_string(port) + " -tls1_2 -cipher " + c.suite + " -cert '" + pki + "/srv-" +
                c.serverKey + ".crt' -key '" + pki + "/srv-" + c.serverKey +
                ".key' -Verify 1 -verify_return_error -CAfile '" + pki + "/ca.crt' -www",
            log);
        waitListening(port, log);
        startProxy(port);

        std::string body;
        EXPECT_EQ(fetch(port, "/", &body), 200u) << readFile(log);
        EXPECT_NE(body.find(std::string("Cipher is ") + c.suite), std::string::npos) << body;
        EXPECT_NE(readFile(log).find(kClientName), std::string::npos) << readFile(log);
        TearDown();
        SetUp();
    }
}

}  // namespace
