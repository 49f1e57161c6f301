// Framing fields of relayed responses.
#include "response-framing.h"

#include <boost/beast/http/field.hpp>

#include <iterator>
#include <string>

namespace http = boost::beast::http;

void joinTransferEncoding(http::fields& fields) {
    const auto encodings = fields.equal_range(http::field::transfer_encoding);
    if (std::distance(encodings.first, encodings.second) < 2) {
        return;
    }
    std::string joined;
    for (auto it = encodings.first; it != encodings.second; ++it) {
        if (!joined.empty()) {
            joined += ", ";
        }
        joined.append(it->value().data(), it->value().size());
    }
    fields.set(http::field::transfer_encoding, joined);
}
