// Request-target parsing and the proxy's error answers, byte for byte.
#include <gtest/gtest.h>

#include <boost/beast/core/ostream.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>

#include "proxy-target.h"
#include "server-exception.h"

namespace {

// One row of the target table. An empty error means the target must parse into the remaining
// fields; otherwise parseUri must throw BadRequest with exactly that message, and the other fields
// are unused. portText keeps the digits as written ("0080") while port holds their value (80), and
// a target without a port gets "80" in both.
struct UriCase {
    std::string target;
    std::string error;  // empty: parses
    std::string host = "";
    std::string portText = "";
    uint16_t port = 0;
    std::string path = "";
};

// Writes the response through its stream operator, so the cases compare the exact wire bytes:
// status line, fields and the closing blank line.
std::string serialize(const ErrorResponse& response) {
    std::ostringstream out;
    out << response;
    return out.str();
}

}  // namespace

// The rows pin down the port's edges: 65535 parses, while 0, 65536, a number too long for any
// integer, an empty port, a second colon and a leading plus all fail. Only lowercase "http" is a
// known scheme. A query or fragment right after the host is kept as the path, and userinfo stays
// in host.
TEST(ParseUri, TableOfTargets) {
    const UriCase cases[] = {
        {"http://site", "", "site", "80", 80, ""},
        {"http://site:8443/a?b", "", "site", "8443", 8443, "/a?b"},
        {"http://site?q=1", "", "site", "80", 80, "?q=1"},
        {"http://site:0080/", "", "site", "0080", 80, "/"},
        {"http://site:65535", "", "site", "65535", 65535, ""},
        {"http://user@site/#x", "", "user@site", "80", 80, "/#x"},
        {"http://Site/", "", "Site", "80", 80, "/"},
        {"http://site:0/", "Wrong URI: wrong port"},
        {"http://site:65536/", "Wrong URI: wrong port"},
        {"http://site:99999999999999999999/", "Wrong URI: wrong port"},
        {"http://site:/", "Wrong URI: wrong port"},
        {"http://site:8443:1/", "Wrong URI: wrong port"},
        {"http://site:+80/", "Wrong URI: wrong port"},
        {"http://[::1]:8443/", "Wrong URI: IPv6 address literals are not supported"},
        {"http://[::1]/a", "Wrong URI: IPv6 address literals are not supported"},
        {"http://[fe80::1%25lo]", "Wrong URI: IPv6 address literals are not supported"},
        {"http://:8443/", "Wrong URI: empty host"},
        {"http:///a", "Wrong URI: empty host"},
        {"http://", "Wrong URI: empty host"},
        {"https://site/", "Wrong URI: unknown scheme"},
        {"HTTP://site/", "Wrong URI: unknown scheme"},
        {"://site/", "Wrong URI: unknown scheme"},
        {"/a", "Wrong URI: no scheme"},
        {"site:443", "Wrong URI: no scheme"},
        {"ab", "Wrong URI: no scheme"},
        {"", "Wrong URI: no scheme"},
        {"http:/site/a://b", "Wrong URI: unknown scheme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (!c.error.empty()) {
            // A row that parses is marked failed and the loop goes on; an exception of any type
            // other than BadRequest escapes the loop and fails the whole test.
            try {
                parseUri(c.target);
                ADD_FAILURE() << "parsed";
            } catch (const BadRequest& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        const ProxyTarget t = parseUri(c.target);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.portText, c.portText);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.path, c.path);
    }
}

// Port 443 is dropped from the forwarded host, even when written "0443". Every other port, 80
// included, is kept in its numeric form, so "0080" becomes "80"; the host's case and userinfo pass
// through unchanged.
TEST(ForwardedHost, ComesFromTheTarget) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://site:443/", "site"},    {"http://site/", "site:80"},
        {"http://site:0443", "site"},    {"http://site:8443/a", "site:8443"},
        {"http://Site:0080", "Site:80"}, {"http://user@site:1/", "user@site:1"},
    };
    for (const auto& [target, host] : cases) {
        EXPECT_EQ(forwardedHost(parseUri(target)), host) << target;
    }
}

TEST(ErrorAnswers, AreByteExact) {
    struct Case {
        std::string name;
        ErrorResponse response;
        bool keepAlive;
        std::string expected;
    };
    // The error page text "E?a=1" is used as given: the url and errorCode parameters are appended
    // after it with their own "?", as the expected Location below shows.
    ErrorResponse redirect = ProxyError(general, "No proxy auth data").response();
    redirect.set(boost::beast::http::field::location,
                 redirectLocation(ProxyError(general, "x"), "L", "E?a=1", "site", "80"));
    const Case cases[] = {
        {"400 kept", BadRequest("Wrong URI: no scheme").response(), true,
         "HTTP/1.1 400 Wrong URI: no scheme\r\nContent-Length: 0\r\nServer: tvlink/6.1.1\r\n\r\n"},
        {"400 closed", BadRequest("Wrong URI: no scheme").response(), false,
         "HTTP/1.1 400 Wrong URI: no scheme\r\nContent-Length: 0\r\nServer: "
         "tvlink/6.1.1\r\nConnection: close\r\n\r\n"},
        {"502 kept", BadGateway("Connection closed").response(), true,
         "HTTP/1.1 502 Connection closed\r\nContent-Length: 0\r\nServer: tvlink/6.1.1\r\n\r\n"},
        {"502 closed", BadGateway("Connection closed").response(), false,
         "HTTP/1.1 502 Connection closed\r\nContent-Length: 0\r\nServer: "
         "tvlink/6.1.1\r\nConnection: close\r\n\r\n"},
        {"307 empty reason", ProxyError(needConnect, "").response(), true,
         "HTTP/1.1 307 Temporary Redirect\r\nContent-Length: 0\r\nServer: tvlink/6.1.1\r\n\r\n"},
        {"307 with location", redirect, true,
         "HTTP/1.1 307 No proxy auth data\r\nContent-Length: 0\r\nServer: tvlink/6.1.1\r\n"
         "Location: E?a=1?url=http://site:80&errorCode=1\r\n\r\n"},
    };
    // Each case is taken by value because setKeepAlive changes the response, and the array itself
    // is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // False adds "Connection: close" after the other fields, while true leaves no Connection
        // field at all, as the expected bytes show.
        setKeepAlive(c.response, c.keepAlive);
        EXPECT_EQ(serialize(c.response), c.expected);
    }
    // A 502 straight from its exception is marked to close.
    EXPECT_FALSE(BadGateway("Connection closed").response().keep_alive());
}

// needConnect sends the browser to the login page with the target as a fragment. The other codes
// go to the error page with url and errorCode in its query, where general and connectionClosed
// both give 1 and noTrustedCertChain gives 2. The port text is used as passed ("0443" stays), and
// empty page texts leave only the suffix.
TEST(ErrorAnswers, RedirectLocations) {
    struct Case {
        int32_t code;
        std::string login, error, host, port, expected;
    };
    const Case cases[] = {
        {needConnect, "chrome-extension://id/login.html", "E", "site", "8443",
         "chrome-extension://id/login.html#http://site:8443"},
        {noTrustedCertChain, "L", "chrome-extension://id/error.html", "site", "443",
         "chrome-extension://id/error.html?url=http://site:443&errorCode=2"},
        {general, "L", "E", "site", "0443", "E?url=http://site:0443&errorCode=1"},
        {connectionClosed, "L", "E", "site", "80", "E?url=http://site:80&errorCode=1"},
        {needConnect, "", "", "site", "80", "#http://site:80"},
        {general, "", "", "site", "80", "?url=http://site:80&errorCode=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redirectLocation(ProxyError(c.code, ""), c.login, c.error, c.host, c.port),
                  c.expected);
    }
}
