// Reading a time-stamp authority's HTTP answer: the parser's limits and the checks of a complete
// answer. Shared by the HTTP exchange and its fuzz target.
#pragma once

#include <boost/beast/http.hpp>

#include <cstddef>
#include <vector>

using TsHttpReplyParser =
    boost::beast::http::response_parser<boost::beast::http::vector_body<unsigned char>>;

// Refuses bodies above maxBytes (and headers above 8 KiB) while reading. Read the header on its
// own (not eagerly) and check its length with checkTsHttpReplyLength before reading the body.
void limitTsHttpReply(TsHttpReplyParser& parser, std::size_t maxBytes);
// http::error::body_limit when a parsed header announces a body above maxBytes.
boost::system::error_code checkTsHttpReplyLength(const TsHttpReplyParser& parser,
                                                 std::size_t maxBytes);

// The time-stamp reply of a complete answer: status 200, content type exactly
// "application/timestamp-reply", and a body that checkTsaReply accepts; HttpErrorException or
// checkTsaReply's exceptions otherwise.
std::vector<unsigned char> takeTsReply(TsHttpReplyParser::value_type& answer);
