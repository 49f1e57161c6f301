// Fuzzes the proxy's reading of browser requests: the input is what a browser sends on one
// connection (pipelined requests), parsed with the proxy's parser and limits, each target through
// the proxy's target parser and each Host port through its port reader, the header it would
// forward written and read back (with the proxy's 100 Continue where the client holds its body
// back for one), bodies drained through the proxy's body window, and the proxy's error answers
// serialised.
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <optional>
#include <sstream>
#include <string_view>

#include "forwarded-request.h"
#include "proxy-streams.h"
#include "proxy-target.h"
#include "request-framing.h"
#include "server-exception.h"

namespace http = boost::beast::http;

namespace {

// Whether the client holds a body back for "100 Continue", read plainly: HTTP/1.1 or later, an
// Expect field of 100-continue, a body to come and none of it sent yet.
bool holdsBodyBack(const RequestParser::value_type& request, bool bodyDone, bool bodyBuffered) {
    if (request.version() < 11 || bodyDone || bodyBuffered) {
        return false;
    }
    for (const auto& field : request) {
        if (boost::beast::iequals(field.name_string(), "Expect") &&
            boost::beast::iequals(field.value(), "100-continue")) {
            return true;
        }
    }
    return false;
}

// The header the proxy would send upstream reads back as one whole header, with one Host field
// (the target's) and without the secret's field: no browser input can add a request of its own.
// A request whose client holds its body back for 100 Continue gets it from the proxy and goes on
// without that expectation (the site cannot answer before the body has begun, so the client's
// next request, the secret with it, never goes to the site where the body was due).
void checkForwardedHeader(const RequestParser::value_type& request, const ProxyTarget& target,
                          bool bodyDone, bool bodyBuffered) {
    const std::string host = forwardedHost(target);
    const bool continueGiven = continueFromProxy(request, bodyDone, bodyBuffered);
    if (continueGiven != holdsBodyBack(request, bodyDone, bodyBuffered)) {
        std::abort();
    }
    const std::string header = forwardedRequestHeader(
        request, target.path.empty() ? std::string_view("/") : std::string_view(target.path), host,
        request.keep_alive(), continueGiven);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header.size()));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the header is what counts
    boost::system::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(header), ec);
    const auto& forwarded = parser.get();
    const auto hosts = forwarded.equal_range(http::field::host);
    if (ec || !parser.is_header_done() || used != header.size() ||
        std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != host ||
        forwarded.find("X-Tvlink-Proxy-Auth") != forwarded.end() ||
        (continueGiven && expectsContinue(forwarded))) {
        std::abort();
    }
}

// One request from the front of `input`; the number of bytes it used, 0 when the input ends or
// is refused.
size_t readOne(std::string_view input) {
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    size_t used = 0;
    while (!parser.is_header_done()) {
        const size_t n =
            parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
        used += n;
        if (ec || n == 0) {
            return 0;
        }
    }
    auto& request = parser.get();
    std::optional<ErrorResponse> answer;
    try {
        const ProxyTarget target = parseUri(toView(request.target()));
        if (target.host.empty() || target.port == 0 || target.portText.empty()) {
            std::abort();  // the parser promised a host and a non-zero port
        }
        // The target cannot add or end a parameter of the error page's address.
        const std::string location = redirectLocation(ProxyError(general, ""), "login", "error",
                                                      target.host, target.portText);
        if (std::count(location.begin(), location.end(), '&') != 1 ||
            location.find('#') != std::string::npos) {
            std::abort();
        }
        if (!framingFault(request)) {
            checkForwardedHeader(request, target, parser.is_done(), used < input.size());
        }
        const auto hosts = request.equal_range(http::field::host);
        for (auto it = hosts.first; it != hosts.second; ++it) {
            const std::string_view value = toView(it->value());
            const size_t colon = value.find(':');
            if (colon != std::string_view::npos) {
                (void)parsePortDigits(value.substr(colon + 1));
            }
        }
        for (auto it = request.find(http::field::connection);
             it != request.end() && it->name() == http::field::connection; ++it) {
            for (const auto& token : http::token_list(it->value())) {
                (void)token;
            }
        }
    } catch (const ServerException& e) {
        answer = e.response();
    }
    if (answer) {
        std::ostringstream out;
        boost::system::error_code writeError;
        http::response_serializer<http::empty_body> serializer(*answer);
        while (!serializer.is_done() && !writeError) {
            serializer.next(writeError, [&](boost::system::error_code&, const auto& buffers) {
                out << boost::beast::buffers_to_string(buffers);
                serializer.consume(boost::asio::buffer_size(buffers));
            });
        }
    }
    char window[kBodyWindow];
    while (!parser.is_done()) {
        request.body().data = window;
        request.body().size = sizeof window;
        const size_t n =
            parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
        used += n;
        if (ec == http::error::need_buffer) {
            ec = {};
            continue;
        }
        if (ec || (n == 0 && !parser.is_done())) {
            if (!ec && used == input.size()) {
                parser.put_eof(ec);
            }
            return 0;
        }
    }
    return parser.get().keep_alive() ? used : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const size_t used = readOne(input);
        if (used == 0) {
            break;
        }
        input.remove_prefix(used);
    }
    // The target parser alone on the raw input, as a request line may carry any bytes.
    try {
        (void)parseUri(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ServerException&) {
    }
    return 0;
}
