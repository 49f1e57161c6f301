// The proxy benchmark's host: the proxy server and connection handler with a keeper holding one
// ordinary TLS context for localhost:<upstream port>. Usage: proxy_bench_host <ca file> <upstream
// port[,port...]> <secret>. Prints "PORT <n>", answers each input line with "RSS_KB <now> PEAK_KB
// <peak>", and stops when its standard input ends. PROXY_BENCH_THREADS sets the number of I/O
// threads. With "gost <client key> <client cert>" after them the keeper is tvlink's own, with
// tvengine as OpenSSL's default engine as in tvlink: a GOST client context over the trust store
// (TV_CERT_STORE_DIR), with the suites of its settings (TVLINK_TEST_IANA_GOST_SUITE).
#include <boost/log/expressions.hpp>
#include <boost/log/utility/setup/console.hpp>

#include <openssl/engine.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cert-manager.h"
#include "connection-handler.h"
#include "logger.h"
#include "server.h"
#include "ssl-ctx-keeper.h"
#include "support/test-keeper.h"
#include "tv_engine.h"

namespace {

std::string memoryLine() {
    std::ifstream status("/proc/self/status");
    std::string line, now, peak;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            now = line.substr(6);
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = line.substr(6);
        }
    }
    // Without /proc (or its fields) the figures are unknown, which is no reason to stop serving.
    const auto number = [](const std::string& s) {
        const auto digits = s.find_first_of("0123456789");
        return digits == std::string::npos
                   ? std::string("?")
                   : s.substr(digits, s.find_first_not_of("0123456789", digits) - digits);
    };
    return "RSS_KB " + number(now) + " PEAK_KB " + number(peak);
}

// tvengine loaded, initialised and made the default for every method, as tvlink starts it.
void startTvengine() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    ENGINE* engine = nullptr;
    if (tv_eng_load_engine() != 1 || (engine = tv_eng_get0_engine()) == nullptr ||
        ENGINE_init(engine) != 1 || ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
        throw std::runtime_error("tvengine does not start");
    }
}

// The GOST client credential: certtool's PEM key and certificate.
std::pair<EVP_PKEY*, X509*> readCredential(const std::string& keyFile,
                                           const std::string& certFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> keyIn(std::fopen(keyFile.c_str(), "r"), &std::fclose);
    std::unique_ptr<FILE, int (*)(FILE*)> certIn(std::fopen(certFile.c_str(), "r"), &std::fclose);
    EVP_PKEY* key = keyIn ? PEM_read_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr) : nullptr;
    X509* cert = certIn ? PEM_read_X509(certIn.get(), nullptr, nullptr, nullptr) : nullptr;
    if (key == nullptr || cert == nullptr) {
        throw std::runtime_error("cannot read " + keyFile + " and " + certFile);
    }
    return {key, cert};
}

using Keeper = SslCtxKeeperTemplate<CertManagerTemplate<CertManagerHelper>>;

}  // namespace

int main(int argc, char** argv) {
    const bool gost = argc == 7 && std::string(argv[4]) == "gost";
    if (argc != 4 && !gost) {
        std::cerr << "usage: proxy_bench_host <ca file> <upstream port> <secret>"
                     " [gost <client key> <client cert>]\n";
        return 2;
    }
    // Records go to standard error as the program writes them: level info and above.
    namespace expr = boost::log::expressions;
    boost::log::add_console_log(
        std::clog,
        boost::log::keywords::format = expr::stream << "[" << expr::attr<LogLevel>("Severity")
                                                    << "]: " << expr::smessage,
        boost::log::keywords::filter = expr::attr<LogLevel>("Severity") <= LogLevel::info);
    // One upstream port, or several separated by commas: the same site on each.
    std::vector<uint16_t> ports;
    for (std::string rest = argv[2]; !rest.empty();) {
        const auto comma = rest.find(',');
        ports.push_back(static_cast<uint16_t>(std::stoul(rest.substr(0, comma))));
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    TestKeeper testKeeper;
    std::unique_ptr<CertManagerTemplate<CertManagerHelper>> certManager;
    std::unique_ptr<Keeper> gostKeeper;
    if (gost) {
        startTvengine();
        certManager = std::make_unique<CertManagerTemplate<CertManagerHelper>>();
        gostKeeper = std::make_unique<Keeper>(certManager.get());
        const auto credential = readCredential(argv[5], argv[6]);
        for (const auto port : ports) {
            gostKeeper->setCredential("localhost", port, credential.first, credential.second);
        }
        // The context holds its own references.
        EVP_PKEY_free(credential.first);
        X509_free(credential.second);
    } else {
        for (const auto port : ports) {
            testKeeper.set("localhost", port, makeClientContext(argv[1]));
        }
    }
    SslKeeperInterface& keeper = gost ? static_cast<SslKeeperInterface&>(*gostKeeper)
                                      : static_cast<SslKeeperInterface&>(testKeeper);
    ConnectionHandler handler(argv[3], keeper);
    handler.setPaths("login", "error");
    Server server([&handler](boost::asio::ip::tcp::socket s) { handler(std::move(s)); },
                  [&handler] { handler.shutdown(); }, [&handler] { return handler.makeRoom(); });
    if (const char* threads = std::getenv("PROXY_BENCH_THREADS")) {
        server.setThreads(std::stoul(threads));
    }
    server.start();
    std::cout << "PORT " << server.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << memoryLine() << std::endl;
    }
    server.stop();
    return 0;
}
