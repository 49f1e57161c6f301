// Where the control service puts the TLS credential of a site: a token's certificate and private
// key for (host, port), made into a client context; removed when the token goes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>

class CredentialKeeper {
public:
    virtual ~CredentialKeeper() = default;
    // Builds a client context with `key` and `cert` (borrowed) and keeps it for (host, port),
    // replacing an earlier one. Throws KeyCertMismatch or OpensslException; nothing changes then.
    virtual void setCredential(std::string_view host, uint16_t port, EVP_PKEY* key, X509* cert) = 0;
    // Forgets the context of (host, port); an unknown site is no error.
    virtual void removeCredential(std::string_view host, uint16_t port) = 0;
};
