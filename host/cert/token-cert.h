// One certificate found on a token: the X509 (with a reference of its own) and the CKA_ID bytes
// of its token object. Made by the host's token, read by the control service; one owner.
#pragma once

#include <vector>

#include <openssl/x509.h>

#include "tv/openssl_handles.h"

class TokenCert {
public:
    // Takes its own reference on `x509` and copies `id`; the caller keeps (and may free) its own.
    TokenCert(X509* x509, const std::vector<unsigned char>& id);
    TokenCert(const TokenCert&) = delete;
    TokenCert& operator=(const TokenCert&) = delete;

    // Valid while this TokenCert lives; no new reference.
    X509* x509() const { return m_x509.get(); }
    const std::vector<unsigned char>& id() const { return m_id; }

private:
    openssl::X509Ptr m_x509;
    std::vector<unsigned char> m_id;
};
