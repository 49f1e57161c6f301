// Errors a scriptable object throws to the page: script_error carries the message the page sees;
// invalid_arguments is the method wrapper's argument error, invalid_member an unknown name.
#pragma once

#include <stdexcept>
#include <string>

namespace FB {

class script_error : public std::runtime_error {
public:
    explicit script_error(const std::string& message) : std::runtime_error(message) {}
};

class invalid_arguments : public script_error {
public:
    explicit invalid_arguments(const std::string& message) : script_error(message) {}
};

class invalid_member : public script_error {
public:
    explicit invalid_member(const std::string& message) : script_error(message) {}
};

}  // namespace FB
