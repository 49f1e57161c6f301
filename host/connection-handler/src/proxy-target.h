// The target of a request sent to the local proxy: only absolute "http" targets are served.
// Used by the connection handler for the upstream connection, SNI and redirect addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct ProxyTarget {
    std::string path;             // from the first "/" or "?" after the authority; may be empty
    std::string host;             // authority up to its first ":"
    std::string portText = "80";  // port digits as written, "80" when none
    uint16_t port = 80;
};

// The value of decimal port digits (leading zeros allowed, 0 included); nothing when the text is
// empty, holds a non-digit or exceeds 65535. Shared by the target parser and the Host check.
std::optional<uint16_t> parsePortDigits(std::string_view digits);

// The Host value sent to the site: the target's name alone for port 443, else name:port without
// leading zeros, so it always names the connection it travels on.
std::string forwardedHost(const ProxyTarget& target);

// Splits an absolute "http://host[:port][path]" target; raises BadRequest naming the first
// failing check. A bracketed IPv6 address literal is refused as such.
ProxyTarget parseUri(std::string_view target);
