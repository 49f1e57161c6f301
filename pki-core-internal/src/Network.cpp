// Address parsing. Boost.Regex matches without recursion, so a long address from a page cannot
// exhaust the stack the way std::regex can.
#include "Network.h"

#include <boost/regex.hpp>

#include "Exception.h"

Uri::Uri(const std::string& text) {
    static const boost::regex kAddress(
        R"((?:(\w[a-zA-Z0-9+-.]*)://)?([^/ :]+)(?::([^/ ]*))?(/[^ #?]*)?)",
        boost::regex::ECMAScript);
    boost::smatch parts;
    bool matched = false;
    try {
        matched = boost::regex_match(text, parts, kAddress);
    } catch (const std::runtime_error&) {
        matched = false;
    }
    if (!matched) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Can't parse URI"));
    }
    m_scheme = parts[1].matched ? parts[1].str() : std::string();
    m_host = parts[2].str();
    m_port = parts[3].matched ? parts[3].str() : std::string();
    m_path = parts[4].matched ? parts[4].str() : std::string();
}
