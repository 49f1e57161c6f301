// The proxy benchmark's host: the proxy server and connection handler with a keeper holding one
// ordinary TLS context for localhost:<upstream port>. Usage: proxy_bench_host <ca file> <upstream
// port> <secret>. Prints "PORT <n>", answers each input line with "RSS_KB <now> PEAK_KB <peak>",
// and stops when its standard input ends. PROXY_BENCH_THREADS sets the number of I/O threads.
#include <boost/log/expressions.hpp>
#include <boost/log/utility/setup/console.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "connection-handler.h"
#include "logger.h"
#include "server.h"
#include "support/test-keeper.h"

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: proxy_bench_host <ca file> <upstream port> <secret>\n";
        return 2;
    }
    // Records go to standard error as the program writes them: level info and above.
    namespace expr = boost::log::expressions;
    boost::log::add_console_log(
        std::clog,
        boost::log::keywords::format = expr::stream << "[" << expr::attr<LogLevel>("Severity")
                                                    << "]: " << expr::smessage,
        boost::log::keywords::filter = expr::attr<LogLevel>("Severity") <= LogLevel::info);
    TestKeeper keeper;
    keeper.set("localhost", static_cast<uint16_t>(std::stoul(argv[2])), makeClientContext(argv[1]));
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
