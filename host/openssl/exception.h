// OpenSSL failures as host exceptions: the thread's latest OpenSSL error, taken at the throw site;
// and the key/certificate mismatch of the TLS context keeper.
#pragma once

#include <string>

#include "host-exception.h"

class OpensslException : public Exception {
public:
    // Takes the thread's latest OpenSSL error and empties the queue. With no error pending it
    // throws RuntimeException("Openssl error equals 0") instead of constructing.
    OpensslException(const char* file, int line);
    const char* what() const noexcept override { return m_message.c_str(); }

    unsigned long code() const noexcept { return m_code; }
    // The error's library and reason numbers, as ERR_GET_LIB / ERR_GET_REASON give them.
    int lib() const noexcept;
    int reason() const noexcept;

private:
    unsigned long m_code;
    std::string m_message;
};

class KeyCertMismatch : public Exception {
public:
    KeyCertMismatch(const char* file, int line) : Exception(file, line) {}
    const char* what() const noexcept override {
        return "Private key and the certificate do not match";
    }
};

#define THROW_OPENSSL_EXCEPTION() throw OpensslException(__FILE__, __LINE__)
