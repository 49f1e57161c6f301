// The plug-in core's error family: every failure of the core and of the plug-in operations is an
// Exception whose errorCode() is the number the page receives. The scripting layers catch
// Exception; the core throws through BOOST_THROW_EXCEPTION so each throw records where it happened.
#pragma once

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <string>

#include "ExceptionList.h"

class Exception : public virtual std::exception, public virtual boost::exception {
public:
    ~Exception() override = default;
    virtual int errorCode() const noexcept = 0;
    const char* what() const noexcept override = 0;
};

// Diagnostic details a throw may attach; only logs read them, the page sees the code alone.
using tag_comment = boost::error_info<struct tag_comment_, std::string>;
using tag_cert_handle = boost::error_info<struct tag_cert_handle_, std::string>;

// One class per fixed error. Not final: BOOST_THROW_EXCEPTION throws a class derived from them.
#define TV_DECLARE_EXCEPTION(Name, Code, VerifyResult, Text)        \
    class Name : public Exception {                                 \
    public:                                                         \
        static constexpr int kCode = Code;                          \
        int errorCode() const noexcept override { return Code; }    \
        const char* what() const noexcept override { return Text; } \
    };
TV_EXCEPTION_LIST(TV_DECLARE_EXCEPTION)
#undef TV_DECLARE_EXCEPTION

// A failure reported by OpenSSL, the token access library or the GOST engine: the error number
// comes from a fixed table of (error library, reason), the text is OpenSSL's. Making one empties
// the calling thread's OpenSSL error queue.
class OpensslException : public Exception {
public:
    // From the thread's latest OpenSSL error (ERR_peek_last_error).
    OpensslException() noexcept;
    explicit OpensslException(unsigned long error) noexcept;

    int errorCode() const noexcept override { return m_code; }
    const char* what() const noexcept override { return m_text; }

private:
    int m_code;
    char m_text[256];
};

// Throws the exception of an OpenSSL certificate-verification result (X509_V_ERR_*);
// CertificateVerificationException for a result without a class of its own.
[[noreturn]] void processX509Error(int verifyResult);
