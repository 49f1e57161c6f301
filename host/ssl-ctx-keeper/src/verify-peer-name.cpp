// verifyPeerName: the depth-0 name check against the connection's SNI name.
#include "verify-peer-name.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

bool isIpLiteral(const char* name) {
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET6, name, address) == 1 || inet_pton(AF_INET, name, address) == 1;
}

}  // namespace

int verifyPeerName(int preverified, X509_STORE_CTX* storeContext) {
    if (preverified == 0) {
        return 0;
    }
    if (X509_STORE_CTX_get_error_depth(storeContext) > 0) {
        return preverified;
    }
    X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
    if (certificate == nullptr) {
        return 0;
    }
    const int index = SSL_get_ex_data_X509_STORE_CTX_idx();
    if (index < 0) {
        return 0;
    }
    const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(storeContext, index));
    if (ssl == nullptr) {
        return 0;
    }
    // A refusal names its reason, which the browser's error page and the log then give (OpenSSL
    // would otherwise report an unspecified failure).
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_HOSTNAME_MISMATCH);
        return 0;
    }
    if (isIpLiteral(name)) {
        if (X509_check_ip_asc(certificate, name, 0) == 1) {
            return 1;
        }
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_IP_ADDRESS_MISMATCH);
        return 0;
    }
    if (X509_check_host(certificate, name, 0, 0, nullptr) == 1) {
        return 1;
    }
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}
