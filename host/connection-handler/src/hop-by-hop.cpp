// Fields of one hop.
#include "hop-by-hop.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <iterator>
#include <string>
#include <vector>

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// Framing fields are kept out of the named list, so removeHopByHopFields never erases
// Content-Length or Transfer-Encoding, even when a Connection field names them.
bool namesFraming(boost::beast::string_view token) {
    return iequals(token, "content-length") || iequals(token, "transfer-encoding");
}

// The field names listed in the Connection fields, other than the framing ones.
std::vector<std::string> namedFields(const http::fields& fields) {
    std::vector<std::string> named;
    for (auto it = fields.find(http::field::connection);
         it != fields.end() && it->name() == http::field::connection; ++it) {
        // token_list splits the comma list: "close, X-Foo" yields close and X-Foo, and both are
        // collected. Erasing "close" by name removes only a field of that name.
        for (const auto& token : http::token_list(it->value())) {
            if (!namesFraming(token)) {
                named.emplace_back(token.data(), token.size());
            }
        }
    }
    return named;
}

}  // namespace

bool isHopByHop(http::field name) {
    switch (name) {
        case http::field::connection:
        case http::field::proxy_connection:
        case http::field::keep_alive:
        case http::field::te:
        case http::field::trailer:
        case http::field::upgrade:
        case http::field::proxy_authenticate:
        case http::field::proxy_authorization:
        case http::field::proxy_authentication_info:
            return true;
        default:
            return false;
    }
}

bool hasHopByHopFields(const http::fields& fields) {
    for (const auto& field : fields) {
        // Connection is left to the second loop: a Connection field holding only close or
        // keep-alive does not count.
        if (field.name() != http::field::connection && isHopByHop(field.name())) {
            return true;
        }
    }
    for (auto it = fields.find(http::field::connection);
         it != fields.end() && it->name() == http::field::connection; ++it) {
        for (const auto& token : http::token_list(it->value())) {
            // "Connection: keep-alive, Upgrade" returns true at Upgrade.
            if (!iequals(token, "close") && !iequals(token, "keep-alive")) {
                return true;
            }
        }
    }
    return false;
}

void removeHopByHopFields(http::fields& fields) {
    // Named fields go before the Connection fields are erased, since their names are read from
    // those fields. namedFields copies them into strings, so the erasures cannot touch what is
    // still to be read.
    for (const std::string& token : namedFields(fields)) {
        fields.erase(token);
    }
    for (auto it = fields.begin(); it != fields.end();) {
        // erase returns the field after the one removed, so the iterator moves on by itself only
        // when nothing was removed.
        it = isHopByHop(it->name()) ? fields.erase(it) : std::next(it);
    }
}
