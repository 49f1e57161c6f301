// Time-stamps against a loopback TSA ("openssl ts -reply" behind a small Python HTTP server):
// replies that verify and that answer another request, every transport failure with its error,
// the limits of the exchange, and the request line through a forward proxy (tinyproxy).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Certificate.h"
#include "Exception.h"
#include "support/MockCrypto.h"
#include "Tsp.h"
#include "Util.h"
#include "support/loopback_tsa.h"
#include "support/openssl_setup.h"
#include "support/test_util.h"

using Bytes = std::vector<unsigned char>;

namespace {

// Scratch folder made once for the whole suite by SetUpTestSuite and removed by TearDownTestSuite.
// The TSA's files live here (ca.crt, tsa.crt, other-ca.crt, tsa.cnf, port, last-request), and the
// helpers below read them by name relative to it.
std::string g_dir;
// Each exchange appends a path such as "/tsp" to this base, and the proxy tests put it in
// http_proxy.
std::string g_base;  // "http://127.0.0.1:<port>"
// Held on the heap so the loopback TSA outlives every single test and is started only once per
// suite; TearDownTestSuite deletes it.
coretest::ChildProcess* g_server = nullptr;

// Every test in the suite shares one loopback TSA. Each test starts with no proxy variable and an
// empty OpenSSL error queue, and it fails if it leaves an error on that queue.
class TspExchangeTest : public ::testing::Test {
protected:
    // Order matters: OpenSSL is prepared first, then the folder is made, and the TSA is started
    // from that folder. An ASSERT here ends the set-up at that point, and an empty g_base means
    // the server did not come up.
    static void SetUpTestSuite() {
        ASSERT_TRUE(coretest::prepareOpenssl());
        g_dir = coretest::makeTestFolder("tsa");
        ASSERT_FALSE(g_dir.empty());
        g_server = new coretest::ChildProcess();
        g_base = coretest::startLoopbackTsa(g_dir, TV_TSA_SERVER, *g_server);
        ASSERT_FALSE(g_base.empty());
    }
    // The server is deleted before its folder is removed, so its files go away only after it has
    // been stopped by its owner.
    static void TearDownTestSuite() {
        delete g_server;
        g_server = nullptr;
        coretest::run("rm -rf '" + g_dir + "'");
    }
    // Both spellings are cleared so that a proxy set in the calling environment cannot reroute the
    // loopback exchanges. Clearing the queue means TearDown's check sees only errors that this
    // test caused.
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        ERR_clear_error();
    }
    // Only the lower-case name is cleared here, because the proxy tests set only that one. Any
    // OpenSSL error the code under test left behind fails the test.
    void TearDown() override {
        unsetenv("http_proxy");
        EXPECT_EQ(ERR_peek_error(), 0u) << "error left on the queue";
    }

    // Builds a request over plain data with no extensions. The digest defaults to SHA-256. The
    // "cert" and "nonce" flags go in as an option map; both default to true here.
    static openssl::TsReqPtr request(const std::string& data, bool cert = true, bool nonce = true,
                                     int digest = NID_sha256,
                                     const boost::optional<std::string>& policy = boost::none) {
        return createTsRequestInternal(data, DATA_FORMAT_PLAIN, digest, policy, {},
                                       {{"cert", cert}, {"nonce", nonce}});
    }
    // Returns the DER bytes that are POSTed to the authority.
    static Bytes der(TS_REQ* request) { return serializeOpensslObject(i2d_TS_REQ, request); }

    // Posts the request to g_base plus a path and returns the raw reply body. The path picks the
    // server's behaviour: "/tsp" gives a real reply, while the others (such as "/status500" or
    // "/silent") stage failures.
    static Bytes exchange(TS_REQ* query, const std::string& path,
                          const TsTransportSettings& settings = TsTransportSettings()) {
        return sendTsRequestInternal(der(query), g_base + path, settings);
    }

    // Decodes a reply body into an owned TS_RESP.
    static openssl::TsRespPtr response(const Bytes& reply) {
        return openssl::TsRespPtr(deserializeOpensslObject(d2i_TS_RESP, reply));
    }
};

// Reads the first PEM certificate in the file. It returns an empty pointer when the file cannot be
// opened or parsed, and it closes the file in either case.
openssl::X509Ptr readCertificate(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "r");
    X509* certificate = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
    if (in != nullptr) {
        std::fclose(in);
    }
    return openssl::X509Ptr(certificate);
}

// A store maker trusting the certificate file.
std::function<openssl::X509StorePtr()> trusting(const std::string& file) {
    // The file name is captured by value, and every call builds a fresh store. A missing anchor is
    // recorded as a test failure, but a store is still returned. X509_STORE_add_cert takes its own
    // reference, so freeing anchor on return leaves the store intact.
    return [file] {
        openssl::X509StorePtr store(X509_STORE_new());
        const openssl::X509Ptr anchor = readCertificate(g_dir + "/" + file);
        EXPECT_TRUE(anchor);
        X509_STORE_add_cert(store.get(), anchor.get());
        return store;
    };
}

// The stack frees its elements with X509_free, and release() hands each certificate over to it. An
// empty list gives an empty stack, which the tests use to mean no extra certificates.
std::unique_ptr<Openssl::Stack<X509>> certificates(const std::vector<std::string>& files) {
    auto stack = std::make_unique<Openssl::Stack<X509>>(X509_free);
    for (const std::string& file : files) {
        stack->push(readCertificate(g_dir + "/" + file).release());
    }
    return stack;
}

template <typename E, typename F>
std::string commentOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        return comment != nullptr ? *comment : "<none>";
    } catch (const Exception& e) {
        return "<other " + std::to_string(e.errorCode()) + ": " + e.what() + ">";
    } catch (const std::exception& e) {
        return std::string("<other: ") + e.what() + ">";
    }
    return "<nothing thrown>";
}

}  // namespace

// A reply is bound to its own request. Checking it against another request returns false rather
// than throwing, while a broken certificate chain throws.
TEST_F(TspExchangeTest, GoodReplyVerifiesAndAReplyToAnotherRequestDoesNot) {
    const openssl::TsReqPtr query = request("the signed document");
    const openssl::TsRespPtr reply = response(exchange(query.get(), "/tsp"));
    const auto none = certificates({});
    EXPECT_TRUE(verifyTsResponseWithStore(reply.get(), query.get(), *none, trusting("ca.crt")));

    // Another document, and the same document with another nonce.
    const openssl::TsReqPtr other = request("another document");
    // The message imprint differs, so the check fails.
    EXPECT_FALSE(verifyTsResponseWithStore(reply.get(), other.get(), *none, trusting("ca.crt")));
    // Same data, but the default nonce is random, so the nonce in the token does not match this
    // request's nonce.
    const openssl::TsReqPtr again = request("the signed document");
    EXPECT_FALSE(verifyTsResponseWithStore(reply.get(), again.get(), *none, trusting("ca.crt")));

    // The chain is checked: the token's own CA certificate is not trusted by another CA.
    EXPECT_THROW(
        verifyTsResponseWithStore(reply.get(), query.get(), *none, trusting("other-ca.crt")),
        X509SelfSignedCertInChainException);
}

// Without "cert" the token carries no signer certificate, so the signer must come from the extra
// stack. If that stack holds only an unrelated certificate, the failure is a BadParamsException
// with a fixed comment.
TEST_F(TspExchangeTest, SignerFromExtraCertificatesWhenTheTokenCarriesNone) {
    const openssl::TsReqPtr query = request("no certificate in the token", false, false);
    const openssl::TsRespPtr reply = response(exchange(query.get(), "/tsp"));
    // tsa.crt is given only as an extra certificate, and ca.crt is its anchor.
    const auto tsa = certificates({"tsa.crt"});
    EXPECT_TRUE(verifyTsResponseWithStore(reply.get(), query.get(), *tsa, trusting("ca.crt")));
    // Trusting other-ca.crt leaves the issuer of tsa.crt unfindable.
    EXPECT_THROW(
        verifyTsResponseWithStore(reply.get(), query.get(), *tsa, trusting("other-ca.crt")),
        X509UnableToGetIssuerCertLocallyException);
    const auto unrelated = certificates({"other-ca.crt"});
    EXPECT_EQ(commentOf<BadParamsException>([&] {
                  verifyTsResponseWithStore(reply.get(), query.get(), *unrelated,
                                            trusting("ca.crt"));
              }),
              "Signer's certificate not found");
}

// The core check takes CA certificates either as PEM texts or from a device, and extra
// certificates as Base64 DER. The mock's ON_CALL answers only calls with the argument shown.
TEST_F(TspExchangeTest, TheCoreVerificationTakesTextsAndTheDevicesAuthorities) {
    using ::testing::Return;
    const std::string caPem = coretest::readText(g_dir + "/ca.crt");
    const openssl::X509Ptr tsaCertificate = readCertificate(g_dir + "/tsa.crt");
    // Turns the signer certificate into Base64 of its DER, the form in which the core check takes
    // extra certificates.
    const Bytes tsaDer = serializeOpensslObject(i2d_X509, tsaCertificate.get());
    const std::string tsaBase64 =
        Base64::encode(tsaDer.data(), static_cast<unsigned>(tsaDer.size()));

    ::testing::NiceMock<MockDevice> bare;
    const openssl::TsReqPtr withCertificate = request("core verification");
    const openssl::TsRespPtr reply = response(exchange(withCertificate.get(), "/tsp"));
    EXPECT_TRUE(
        verifyTsResponseInternal(&bare, reply.get(), withCertificate.get(), {}, {caPem}, {}));
    // With no PEM texts and nothing from the device, there is no CA source at all.
    EXPECT_THROW(verifyTsResponseInternal(&bare, reply.get(), withCertificate.get(), {}, {}, {}),
                 NoCaCertificatesFoundException);

    // The signer as an extra certificate in Base64 DER, the CA from the device.
    const openssl::TsReqPtr without = request("core verification", false);
    const openssl::TsRespPtr bareReply = response(exchange(without.get(), "/tsp"));
    ::testing::NiceMock<MockDevice> device;
    ON_CALL(device, enumerateCertificates(2)).WillByDefault(Return(std::vector<std::string>{"ca"}));
    ON_CALL(device, certificate("ca"))
        .WillByDefault(Return(boost::make_shared<Certificate>(caPem, 2)));
    EXPECT_TRUE(
        verifyTsResponseInternal(&device, bareReply.get(), without.get(), {tsaBase64}, {}, {}));
    // The device supplies only the CA, so the signer cannot be found without the extra
    // certificate.
    EXPECT_EQ(commentOf<BadParamsException>([&] {
                  verifyTsResponseInternal(&device, bareReply.get(), without.get(), {}, {}, {});
              }),
              "Signer's certificate not found");
    // Extra text that is not Base64 fails while it is being decoded.
    EXPECT_THROW(verifyTsResponseInternal(&device, bareReply.get(), without.get(),
                                          {"not a certificate"}, {}, {}),
                 Base64DecodeException);
}

// The authority grants 1.2.3.4.5, so that reply verifies. For 1.2.3.4.99 the exchange itself
// throws, because the reply it gets holds no token.
TEST_F(TspExchangeTest, PolicyIsCheckedWhenRequested) {
    const openssl::TsReqPtr query =
        request("policy", true, true, NID_sha256, std::string("1.2.3.4.5"));
    const openssl::TsRespPtr reply = response(exchange(query.get(), "/tsp"));
    const auto none = certificates({});
    EXPECT_TRUE(verifyTsResponseWithStore(reply.get(), query.get(), *none, trusting("ca.crt")));
    // The TSA answers a policy it does not have with a rejection.
    const openssl::TsReqPtr unknown =
        request("policy", true, true, NID_sha256, std::string("1.2.3.4.99"));
    EXPECT_THROW(exchange(unknown.get(), "/tsp"), TsTokenMissedException);
}

TEST_F(TspExchangeTest, RejectionIsAMissingToken) {
    // sha384 is not among the TSA's digests: it answers "rejection".
    const openssl::TsReqPtr query = request("rejected", true, true, NID_sha384);
    EXPECT_THROW(exchange(query.get(), "/tsp"), TsTokenMissedException);
    // Pins the numeric code that callers see for a missing token.
    EXPECT_EQ(TsTokenMissedException::kCode, 170);

    // The same reply handed to the verification names the status.
    const std::string queryFile = g_dir + "/rejected.tsq";
    // The same rejection is produced offline with the TSA's own configuration. This lets the
    // verification step see a rejected reply, which the exchange would have refused. The status
    // text then appears in the comment.
    const Bytes bytes = der(query.get());
    coretest::writeText(queryFile, std::string(bytes.begin(), bytes.end()));
    coretest::run("openssl ts -reply -config '" + g_dir + "/tsa.cnf' -queryfile '" + queryFile +
                  "' -out '" + g_dir + "/rejected.tsr'");
    const openssl::TsRespPtr reply = response(coretest::readBytes(g_dir + "/rejected.tsr"));
    const auto none = certificates({});
    const std::string comment = commentOf<TsTokenMissedException>(
        [&] { verifyTsResponseWithStore(reply.get(), query.get(), *none, trusting("ca.crt")); });
    EXPECT_NE(comment.find("rejection"), std::string::npos) << comment;
}

// Each path must make the exchange throw an Exception with the listed code. The comment is checked
// only where the table gives one, and a normal return is reported as a failure.
TEST_F(TspExchangeTest, HttpFailuresOfTheAuthority) {
    const openssl::TsReqPtr query = request("http failures");
    struct Case {
        const char* path;
        int code;
        const char* comment;
    };
    const Case cases[] = {
        {"/status500", HttpErrorException::kCode, "Http status code: 500"},
        {"/wrong-type", HttpErrorException::kCode, "Incorrect content type"},
        {"/plain-type", HttpErrorException::kCode, "Incorrect content type"},
        {"/nowhere", HttpErrorException::kCode, "Http status code: 404"},
        {"/empty", EmptyResponseBodyException::kCode, nullptr},
        {"/garbage", DeserializeResponseBodyErrorException::kCode, nullptr},
    };
    for (const Case& c : cases) {
        try {
            exchange(query.get(), c.path);
            ADD_FAILURE() << c.path << " accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), c.code) << c.path;
            const std::string* comment = boost::get_error_info<tag_comment>(e);
            if (c.comment != nullptr) {
                ASSERT_NE(comment, nullptr) << c.path;
                EXPECT_EQ(*comment, c.comment);
            }
        }
    }
    // Pins the numeric codes that callers see.
    EXPECT_EQ(HttpErrorException::kCode, 181);
    EXPECT_EQ(EmptyResponseBodyException::kCode, 196);
}

// An address without a scheme is still accepted. The recorded request shows the origin-form
// target, a Host field without the port, and the four headers in this order. Content-Length must
// equal the DER size.
TEST_F(TspExchangeTest, AddressForms) {
    const openssl::TsReqPtr query = request("address forms");
    const std::string port = coretest::readText(g_dir + "/port");

    // No scheme, and a port and path: the path is the target, the Host field the bare host.
    EXPECT_NO_THROW(sendTsRequestInternal(der(query.get()), "127.0.0.1:" + port + "/tsp"));
    const std::string recorded = coretest::readText(g_dir + "/last-request");
    EXPECT_EQ(recorded.substr(0, recorded.find('\n')), "POST /tsp HTTP/1.1");
    const size_t host = recorded.find("\nHost: 127.0.0.1\n");
    const size_t agent = recorded.find("\nUser-Agent: Boost.Beast/313\n");
    const size_t type = recorded.find("\nContent-Type: application/timestamp-query\n");
    const size_t length =
        recorded.find("\nContent-Length: " + std::to_string(der(query.get()).size()) + "\n");
    // If any header is missing, its npos breaks the ordered chain of comparisons, so each header
    // must be present and in this order.
    EXPECT_TRUE(host != std::string::npos && host < agent && agent < type && type < length &&
                length != std::string::npos)
        << recorded;

    // No path: the target is "/".
    EXPECT_NO_THROW(sendTsRequestInternal(der(query.get()), g_base));
    // rfind with position 0 only matches at the start, so this checks that the recorded request
    // begins with this line.
    EXPECT_EQ(coretest::readText(g_dir + "/last-request").rfind("POST / HTTP/1.1\n", 0), 0u);

    EXPECT_EQ(commentOf<BadParamsException>(
                  [&] { sendTsRequestInternal(der(query.get()), "https://127.0.0.1/tsp"); }),
              "Only http protocol supported");
    EXPECT_EQ(commentOf<BadParamsException>(
                  [&] { sendTsRequestInternal(der(query.get()), "HTTP://127.0.0.1/tsp"); }),
              "Only http protocol supported");
    EXPECT_EQ(commentOf<BadParamsException>(
                  [&] { sendTsRequestInternal(der(query.get()), "http://127.0.0.1/tsp?x=1"); }),
              "Can't parse URI");
}

// Covers name resolution, a port with no listener, and a listener that never accepts. Each failure
// must come back as its own exception type with a comment that names the cause.
TEST_F(TspExchangeTest, ResolutionAndConnectionFailures) {
    const Bytes query = der(request("connection failures").get());

    // Whether the name is unknown or the resolver unreachable depends on the machine; the
    // expectation follows what the system's resolver says.
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo("no-such-host.invalid", "80", nullptr, &found);
    freeaddrinfo(found);
    // The exact comment is required only when the system's own resolver reports that the name does
    // not exist.
    if (lookup == EAI_NONAME) {
        EXPECT_EQ(commentOf<HostNotFoundException>(
                      [&] { sendTsRequestInternal(query, "http://no-such-host.invalid/tsp"); }),
                  "Can't resolve host no-such-host.invalid");
    }
    // A service name that is not a number cannot be resolved; this check only requires that the
    // call does not return normally.
    EXPECT_NE(commentOf<HostResolveErrorException>(
                  [&] { sendTsRequestInternal(query, "http://127.0.0.1:no-such-service/tsp"); }),
              "<nothing thrown>");

    // A port where nothing listens.
    const int closed = coretest::freePort();
    EXPECT_NE(commentOf<ServerConnectionErrorException>([&] {
                  sendTsRequestInternal(query, "http://127.0.0.1:" + std::to_string(closed));
              }).find("refused"),
              std::string::npos);

    // A listener whose accept queue is full takes no more connections: the connect times out.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose the port, and getsockname then reads back which one it took.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The backlog is 0, and the filler's connection is never accepted. The test relies on the
    // queue then being full, so the next connect hangs until the 300 ms connect timeout.
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    const int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TsTransportSettings settings;
    settings.connectTimeout = std::chrono::milliseconds(300);
    const std::string comment = commentOf<ServerConnectionErrorException>([&] {
        sendTsRequestInternal(query, "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                              settings);
    });
    EXPECT_NE(comment.find("timeout"), std::string::npos) << comment;
    // The sockets are closed only after the timed-out call, so the queue stays full while the call
    // runs.
    close(filler);
    close(listener);
}

// The name look-up is bounded like every other step: a resolver that does not answer holds the
// call only until the deadline, and the call does not wait for the resolver to finish.
TEST_F(TspExchangeTest, AResolverThatHangsTimesOut) {
    const Bytes query = der(request("look-up").get());
    // The TSA's real port is read, so that the custom lookup can send "tsa.invalid" to the
    // loopback server.
    const unsigned short port =
        static_cast<unsigned short>(std::stoi(coretest::readText(g_dir + "/port")));
    // The promise and the counter are shared so they stay alive in the lookup, which can still be
    // running after sendTsRequestInternal has returned.
    const auto release = std::make_shared<std::promise<void>>();
    const std::shared_future<void> released = release->get_future().share();
    const auto answered = std::make_shared<std::atomic<int>>(0);
    TsTransportSettings settings;
    settings.resolveTimeout = std::chrono::milliseconds(300);
    // "tsa.invalid" is the loopback authority, "hangs.invalid" answers only once released.
    settings.lookup = [port, released, answered](const std::string& host, const std::string&,
                                                 boost::system::error_code& error) {
        std::vector<boost::asio::ip::tcp::endpoint> endpoints;
        if (host == "hangs.invalid") {
            // The wait is bounded at 5 s, so the lookup thread ends even if it is never released.
            released.wait_for(std::chrono::seconds(5));
            error = boost::asio::error::host_not_found;
        } else {
            endpoints.emplace_back(boost::asio::ip::make_address("127.0.0.1"), port);
        }
        ++*answered;
        return endpoints;
    };
    EXPECT_NO_THROW(sendTsRequestInternal(query, "http://tsa.invalid/tsp", settings));
    // Exactly one answer proves that the custom lookup was used for the first call.
    EXPECT_EQ(answered->load(), 1);
    const std::string comment = commentOf<HostResolveErrorException>(
        [&] { sendTsRequestInternal(query, "http://hangs.invalid/tsp", settings); });
    EXPECT_NE(comment.find("timed out"), std::string::npos) << comment;
    EXPECT_EQ(answered->load(), 1);  // the call came back before the look-up did
    // Wakes the waiting lookup so that its thread can finish.
    release->set_value();
}

// A server that never answers hits the 500 ms read timeout. Bodies larger than the default limit
// are refused, whether the length is announced in advance or found while streaming.
TEST_F(TspExchangeTest, ASilentAuthorityTimesOutAndHugeAnswersAreRefused) {
    const openssl::TsReqPtr query = request("limits");
    TsTransportSettings settings;
    settings.readTimeout = std::chrono::milliseconds(500);
    std::string comment =
        commentOf<ServerReceiveErrorException>([&] { exchange(query.get(), "/silent", settings); });
    EXPECT_NE(comment.find("timeout"), std::string::npos) << comment;

    // 100 MB or 2^63-1 bytes announced, or 100 MB streamed without a length: refused at the
    // 10 MiB default.
    for (const char* path : {"/huge", "/absurd", "/huge-stream"}) {
        comment = commentOf<ServerReceiveErrorException>([&] { exchange(query.get(), path); });
        EXPECT_NE(comment.find("body limit"), std::string::npos) << path << ": " << comment;
    }
    // Pins the receive-error code.
    EXPECT_EQ(ServerReceiveErrorException::kCode, 194);
}

// With http_proxy set, the request goes to the proxy, here the TSA's own server. It carries an
// absolute-form target that keeps the port, while the Host field has the bare host. The ".invalid"
// name is never looked up, because the connection goes to the proxy.
TEST_F(TspExchangeTest, ThroughAProxyTheRequestLineCarriesTheWholeAddress) {
    const openssl::TsReqPtr query = request("through a proxy");
    // The authority's own server stands in for a proxy and shows what a proxy receives.
    setenv("http_proxy", g_base.c_str(), 1);
    EXPECT_NO_THROW(sendTsRequestInternal(der(query.get()), "http://tsa.invalid:8080/tsp"));
    std::string recorded = coretest::readText(g_dir + "/last-request");
    EXPECT_EQ(recorded.rfind("POST http://tsa.invalid:8080/tsp HTTP/1.1\n", 0), 0u) << recorded;
    EXPECT_NE(recorded.find("\nHost: tsa.invalid\n"), std::string::npos) << recorded;
    // An address without a scheme still reaches the proxy in absolute form.
    EXPECT_NO_THROW(sendTsRequestInternal(der(query.get()), "tsa.invalid/tsp"));
    recorded = coretest::readText(g_dir + "/last-request");
    EXPECT_EQ(recorded.rfind("POST http://tsa.invalid/tsp HTTP/1.1\n", 0), 0u) << recorded;
}

// Runs a real forward proxy on a free loopback port, with a log file, and checks both sides. The
// proxy logs the absolute-form line it received, and the origin server records the origin-form
// line it was sent.
TEST_F(TspExchangeTest, ThroughTinyproxy) {
    if (coretest::runCommand("command -v tinyproxy").status != 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    const int port = coretest::freePort();
    const std::string config = g_dir + "/tinyproxy.conf";
    coretest::writeText(config, "Port " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"" + g_dir +
                                    "/tinyproxy.log\"\nLogLevel Info\nMaxClients 8\nTimeout 30\n");
    coretest::ChildProcess proxy;
    // Under timeout(1), so it ends by itself even if this test does not.
    ASSERT_TRUE(proxy.start({"/usr/bin/timeout", "120", "/usr/bin/tinyproxy", "-d", "-c", config},
                            g_dir + "/tinyproxy.out"));
    const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(port);
    // Tries to connect up to 100 times, 0.1 s apart, which gives about 10 s for the proxy to start
    // listening.
    ASSERT_EQ(coretest::runCommand(
                  "for i in $(seq 100); do "
                  "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                  std::to_string(port) + "))' 2>/dev/null && exit 0; sleep 0.1; done; exit 1")
                  .status,
              0);
    // Set only after the proxy accepts connections, so the exchange does not race its start-up.
    setenv("http_proxy", proxyAddress.c_str(), 1);

    const openssl::TsReqPtr query = request("through tinyproxy");
    const std::string url = g_base + "/tsp";
    const openssl::TsRespPtr reply = response(sendTsRequestInternal(der(query.get()), url));
    const auto none = certificates({});
    EXPECT_TRUE(verifyTsResponseWithStore(reply.get(), query.get(), *none, trusting("ca.crt")));
    const std::string log = coretest::readText(g_dir + "/tinyproxy.log");
    EXPECT_NE(log.find("POST " + url + " HTTP/1.1"), std::string::npos) << log;
    // The origin server gets the request from the proxy.
    EXPECT_EQ(coretest::readText(g_dir + "/last-request").rfind("POST /tsp HTTP/1.1\n", 0), 0u);
}
