// Writing the forwarded request header.
#include "forwarded-request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <vector>

#include "hop-by-hop.h"

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kAgent = "TavinelLink/6.1.1";

// Fields this hop alone reads, or that the proxy writes itself.
bool isOwnField(http::field name) {
    return isHopByHop(name) || name == http::field::host || name == http::field::user_agent;
}

bool isContinueExpectation(const http::fields::value_type& field) {
    return field.name() == http::field::expect &&
           boost::beast::iequals(field.value(), "100-continue");
}

}  // namespace

bool expectsContinue(const http::request_header<>& request) {
    return request.version() >= 11 &&
           std::any_of(request.begin(), request.end(),
                       [](const auto& field) { return isContinueExpectation(field); });
}

bool continueFromProxy(const http::request_header<>& request, bool bodyDone, bool bodyBuffered) {
    return !bodyDone && !bodyBuffered && expectsContinue(request);
}

std::string forwardedRequestHeader(const RequestParser::value_type& request,
                                   std::string_view target, std::string_view host, bool keepAlive,
                                   bool continueGiven) {
    std::vector<boost::beast::string_view> named;  // by the Connection fields
    boost::beast::string_view agent;
    bool hasAgent = false;
    std::size_t size = 0;
    for (const auto& field : request) {
        size += field.name_string().size() + field.value().size() + 4;
        if (field.name() == http::field::connection) {
            for (const auto& token : http::token_list(field.value())) {
                named.push_back(token);
            }
        } else if (field.name() == http::field::user_agent && !hasAgent) {
            agent = field.value();
            hasAgent = true;
        }
    }
    const auto version = request.version();
    std::string out;
    out.reserve(size + target.size() + host.size() + kAgent.size() + 128);
    out.append(toView(request.method_string())).append(" ").append(target);
    out.append(" HTTP/").append(std::to_string(version / 10)).append(".");
    out.append(std::to_string(version % 10)).append("\r\n");
    for (const auto& field : request) {
        const auto name = field.name_string();
        if (isOwnField(field.name()) || (continueGiven && isContinueExpectation(field)) ||
            boost::beast::iequals(
                name, boost::beast::string_view(kAuthField.data(), kAuthField.size())) ||
            std::any_of(named.begin(), named.end(), [&](const boost::beast::string_view& token) {
                return boost::beast::iequals(name, token);
            })) {
            continue;
        }
        out.append(toView(name)).append(": ").append(toView(field.value())).append("\r\n");
    }
    if (version >= 11 && !keepAlive) {
        out.append("Connection: close\r\n");
    } else if (version < 11 && keepAlive) {
        out.append("Connection: keep-alive\r\n");
    }
    out.append("Host: ").append(host).append("\r\n");
    out.append("User-Agent: ");
    if (hasAgent) {
        out.append(toView(agent)).append(" ");
    }
    out.append(kAgent).append("\r\n\r\n");
    return out;
}
