// Uri: an address split into scheme, host, port and path, as the time-stamp client reads the
// page's time-stamp authority address and the proxy setting.
#pragma once

#include <string>

class Uri {
public:
    // Throws BadParamsException ("Can't parse URI") when the text is not
    // [scheme://]host[:port][/path] with no blank, query or fragment.
    explicit Uri(const std::string& text);

    // Each part is empty when the address has none.
    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    const std::string& port() const { return m_port; }
    const std::string& path() const { return m_path; }

private:
    std::string m_scheme;
    std::string m_host;
    std::string m_port;
    std::string m_path;
};
