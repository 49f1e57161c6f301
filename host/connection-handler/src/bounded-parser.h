// Beast's parser of a forwarded message with a body window, and one more rule: a field, of the
// header or of a chunked body's trailer, whose name or value is longer than Beast's fields can
// hold (they keep each length in 16 bits with 2 bytes of framing) is refused as malformed framing.
// Beast would throw std::length_error, and inside a completion handler that ends the operation
// without an outcome. The header limits keep header fields below the bound; only the read buffer
// bounds a trailer section.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

inline constexpr std::size_t kFieldLimit = 65533;

template <bool isRequest>
class BoundedParser final
    : public boost::beast::http::parser<isRequest, boost::beast::http::buffer_body> {
public:
    using boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>::parser;

private:
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (nameText.size() > kFieldLimit || value.size() > kFieldLimit) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        this->get().insert(name, nameText, value);
    }
};
