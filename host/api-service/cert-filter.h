// The filter of ApiService.queryCerts: a JSON object whose "tags" select token certificates (0)
// and trusted-store certificates (1), and whose "tokenGuids" limit the token certificates to
// those tokens. Read by the API service from the extension's text.
#pragma once

#include <exception>
#include <set>
#include <stdexcept>
#include <string>

struct CertFilter {
    std::set<int> tags;
    std::set<std::string> tokenGuids;
};

// A tag that is a number but no `int`: a fraction, or an integer out of range. The caller
// refuses it as a wrong argument, like text that is not JSON.
class CertFilterTagError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Parses `text` strictly (one JSON value, nothing but white space after it). A member that is
// not an array counts as its one element. A value that is not an object selects nothing.
// Throws nlohmann::json::parse_error for text that is not JSON, nlohmann::json::type_error for a
// tag that is not a number or a token GUID that is not a string, and CertFilterTagError for a
// tag that is a number but not an integer in the range of `int`.
CertFilter parseCertFilter(const std::string& text);

// The text of an error that parseCertFilter threw, as valid UTF-8: the JSON library quotes the
// bytes it stopped at, which may be the first bytes of a character, and a reply carrying them
// could not be sent.
std::string certFilterErrorText(const std::exception& error);
