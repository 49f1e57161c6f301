// The identity face of a host token: serial number, model and manufacturer, the three texts by
// which the token manager tells tokens apart and the control service names them.
#pragma once

#include <string>

class TokenBase {
public:
    virtual ~TokenBase() = default;
    virtual const std::string& serialNumber() const = 0;
    virtual const std::string& model() const = 0;
    virtual const std::string& manufacturerId() const = 0;
};
