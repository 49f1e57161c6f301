// The failure of a variant conversion. The method wrapper turns it into the page's
// "Invalid argument conversion" error; operations let it pass as a std::exception.
#pragma once

#include <string>
#include <typeinfo>

namespace FB {

class bad_variant_cast : public std::bad_cast {
public:
    bad_variant_cast(std::string from, std::string to)
        : m_from(std::move(from)),
          m_to(std::move(to)),
          m_message("Invalid variant conversion from " + m_from + " to " + m_to) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& from() const { return m_from; }
    const std::string& to() const { return m_to; }

private:
    std::string m_from;
    std::string m_to;
    std::string m_message;
};

}  // namespace FB
