// Request-target parsing of the local proxy.
#include "proxy-target.h"

#include "server-exception.h"

// Returns nullopt for an empty string, for any character that is not an ASCII digit, and for a
// value above 65535. The check after each digit keeps the value far inside uint32_t: at most 65535
// * 10 + 9.
std::optional<uint16_t> parsePortDigits(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // Leading zeros pass: "00080" gives 80. "65536" is refused at its last digit.
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<uint16_t>(value);
}

std::string forwardedHost(const ProxyTarget& target) {
    // Port 443 is left out of the Host value. Host "a.test" with port 8080 gives "a.test:8080".
    return target.port == 443 ? target.host : target.host + ":" + std::to_string(target.port);
}

ProxyTarget parseUri(std::string_view target) {
    ProxyTarget result;
    if (target.size() < 3) {
        throw BadRequest("Wrong URI: no scheme");
    }
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i + 3 <= target.size(); ++i) {
        if (target[i] == ':' && target[i + 1] == '/' && target[i + 2] == '/') {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) {
        throw BadRequest("Wrong URI: no scheme");
    }
    if (target.substr(0, colon) != "http") {
        throw BadRequest("Wrong URI: unknown scheme");
    }
    std::string_view authority = target.substr(colon + 3);
    const std::size_t pathStart = authority.find_first_of("/?");
    if (pathStart != std::string_view::npos) {
        result.path = std::string(authority.substr(pathStart));
        authority = authority.substr(0, pathStart);
    }
    if (!authority.empty() && authority.front() == '[') {
        // The first ":" would fall inside the brackets and be taken for the port's.
        throw BadRequest("Wrong URI: IPv6 address literals are not supported");
    }
    // Only the first colon splits host from port: "h:1:2" leaves the digits "1:2", which
    // parsePortDigits refuses.
    const std::size_t portColon = authority.find(':');
    result.host = std::string(authority.substr(0, portColon));
    if (result.host.empty()) {
        throw BadRequest("Wrong URI: empty host");
    }
    if (portColon == std::string_view::npos) {
        // Without a colon, port and portText are left as ProxyTarget sets them.
        return result;
    }
    const std::string_view digits = authority.substr(portColon + 1);
    const std::optional<uint16_t> port = parsePortDigits(digits);
    // parsePortDigits accepts 0, so zero is refused here.
    if (!port || *port == 0) {
        throw BadRequest("Wrong URI: wrong port");
    }
    // portText keeps the digits as written, "0443" for example, while port holds 443.
    result.portText = std::string(digits);
    result.port = *port;
    return result;
}
