// Writing the forwarded request header.
#include "forwarded-request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "hop-by-hop.h"
#include "tvlink-version.h"

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kAgent = kForwardedUserAgentProduct;

// Fields this hop alone reads, or that the proxy writes itself.
bool isOwnField(http::field name) {
    return isHopByHop(name) || name == http::field::host || name == http::field::user_agent;
}

// The members of a comma-separated field value, without the spaces around them. Quotes are not
// read: clients that wait for 100 Continue find the member wherever commas set it apart.
std::vector<std::string_view> listMembers(std::string_view value) {
    std::vector<std::string_view> members;
    const auto add = [&](std::size_t begin, std::size_t end) {
        while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) {
            ++begin;
        }
        while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t')) {
            --end;
        }
        if (end > begin) {
            members.push_back(value.substr(begin, end - begin));
        }
    };
    std::size_t begin = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == ',') {
            add(begin, i);
            begin = i + 1;
        }
    }
    add(begin, value.size());
    return members;
}

// Whether a member holds 100-continue as a word of its own (a client finds it so even in a
// member that is no valid expectation).
bool isContinue(std::string_view member) {
    std::size_t begin = 0;
    while (begin < member.size()) {
        std::size_t end = member.find_first_of(" \t", begin);
        if (end == std::string_view::npos) {
            end = member.size();
        }
        if (boost::beast::iequals(boost::beast::string_view(member.data() + begin, end - begin),
                                  "100-continue")) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

// Whether an Expect field lists 100-continue, alone or among others (as clients read it).
bool listsContinue(const http::fields::value_type& field) {
    if (field.name() != http::field::expect) {
        return false;
    }
    const auto members = listMembers(toView(field.value()));
    return std::any_of(members.begin(), members.end(), isContinue);
}

// An Expect field without its 100-continue; empty when nothing else was listed.
std::string otherExpectations(std::string_view value) {
    std::string rest;
    for (const std::string_view member : listMembers(value)) {
        if (!isContinue(member)) {
            rest.append(rest.empty() ? "" : ", ").append(member);
        }
    }
    return rest;
}

}  // namespace

bool expectsContinue(const http::request_header<>& request) {
    return request.version() >= 11 && std::any_of(request.begin(), request.end(), listsContinue);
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
        if (isOwnField(field.name()) ||
            boost::beast::iequals(
                name, boost::beast::string_view(kAuthField.data(), kAuthField.size())) ||
            std::any_of(named.begin(), named.end(), [&](const boost::beast::string_view& token) {
                return boost::beast::iequals(name, token);
            })) {
            continue;
        }
        if (continueGiven && listsContinue(field)) {
            // The proxy has met this one; the others are the site's to meet.
            const std::string rest = otherExpectations(toView(field.value()));
            if (!rest.empty()) {
                out.append(toView(name)).append(": ").append(rest).append("\r\n");
            }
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
