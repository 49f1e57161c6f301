// The filter of ApiService.queryCerts: a JSON object whose "tags" select token certificates (0)
// and trusted-store certificates (1), and whose "tokenGuids" limit the token certificates to
// those tokens. Read by the API service from the extension's text.
#pragma once

#include <exception>
#include <set>
#include <string>

struct CertFilter {
    std::set<int> tags;
    std::set<std::string> tokenGuids;
};

// Parses `text` strictly (one JSON value, nothing but white space after it). A member that is
// not an array counts as its one element. A value that is not an object selects nothing.
// Throws nlohmann::json::parse_error for text that is not JSON and nlohmann::json::type_error
// for a tag that is not a number or a token GUID that is not a string.
CertFilter parseCertFilter(const std::string& text);

// The text of an error that parseCertFilter threw, as valid UTF-8: the JSON library quotes the
// bytes it stopped at, which may be the first bytes of a character, and a reply carrying them
// could not be sent.
std::string certFilterErrorText(const std::exception& error);
