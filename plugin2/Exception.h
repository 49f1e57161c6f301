// Base of the plug-in core's error family: each error carries the fixed code that a rejected
// promise hands the page (the numbers of ErrorCodesApi). The scripting layer catches it before
// std::exception. The core's full family of one class per code extends this file.
#pragma once

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <exception>
#include <string>

class Exception : public virtual std::exception, public virtual boost::exception {
public:
    ~Exception() override = default;
    virtual int errorCode() const noexcept = 0;
    const char* what() const noexcept override = 0;
};

// A free comment attached to an error for diagnostics; the page never sees it.
using tag_comment = boost::error_info<struct tag_comment_, std::string>;

class InternalErrorException : public Exception {
public:
    int errorCode() const noexcept override { return 11; }
    const char* what() const noexcept override { return "Internal error"; }
};
