// TokenCert: a certificate reference and its token id.
#include "token-cert.h"

#include "openssl/exception.h"

namespace {
X509* takeReference(X509* x509) {
    if (X509_up_ref(x509) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    return x509;
}
}  // namespace

TokenCert::TokenCert(X509* x509, const std::vector<unsigned char>& id)
    : m_x509(takeReference(x509)), m_id(id) {}
