// Self-signed test certificates through the X509 API.
#include "support/test-certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testing_support {

// Each call generates its own P-256 key, so no two certificates share a key, and only the public
// half of that key ends up inside the returned certificate.
openssl::X509Ptr makeSelfSignedCertificate(const std::string& commonName) {
    const openssl::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    openssl::X509Ptr cert(X509_new());
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // The certificate is valid from now until 3600 seconds from now.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return cert;
}

}  // namespace testing_support
