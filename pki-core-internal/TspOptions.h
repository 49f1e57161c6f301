// TspOptions: the time-stamp part of a signing request: which authority to ask, what to put
// into the request, and how to check the token it returns. The page's reader fills it; CMS
// signing consumes it.
#pragma once

#include <boost/optional.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct TspOptions {
    // The time-stamp authority's address.
    std::string url;
    // The page's hash algorithm number of the request's digest.
    int digestAlg = 0;
    boost::optional<std::string> policy;
    // "cert" (ask for the authority's certificate) and "nonce".
    std::map<std::string, bool> switches{{"cert", false}, {"nonce", true}};
    // Object identifier to (critical, DER value).
    std::map<std::string, std::pair<bool, std::vector<unsigned char>>> extensions;
    // Check the returned token with the three lists below before using it.
    bool verifyTsToken = true;
    std::vector<std::string> certificates;
    std::vector<std::string> caCertificates;
    std::vector<std::string> crls;
};
