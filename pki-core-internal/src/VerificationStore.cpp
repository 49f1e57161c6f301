// The verification store from the page's and the device's CA certificates and the page's CRLs.
#include "VerificationStore.h"

#include <openssl/x509_vfy.h>

#include <boost/throw_exception.hpp>

#include "Certificate.h"
#include "Exception.h"
#include "Util.h"

namespace {

constexpr unsigned long kAuthorityCategory = 2;

void addCertificate(X509_STORE* store, X509* certificate) {
    // A certificate already in the store is accepted (OpenSSL 3 returns 1 for it).
    if (X509_STORE_add_cert(store, certificate) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

}  // namespace

openssl::X509StorePtr fillX509Store(const Pkcs11DeviceBase* device,
                                    const std::vector<std::string>& caCertificates,
                                    const std::vector<std::string>& crls, bool verifyCertificate) {
    openssl::X509StorePtr store(X509_STORE_new());
    if (!store) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    const std::vector<std::string> deviceAuthorities =
        device->enumerateCertificates(kAuthorityCategory);
    if (caCertificates.empty() && deviceAuthorities.empty() && verifyCertificate) {
        BOOST_THROW_EXCEPTION(
            NoCaCertificatesFoundException()
            << tag_comment("CA certificates not found, but verifyCertificate option is true"));
    }
    for (const std::string& text : caCertificates) {
        const Certificate certificate(text, kAuthorityCategory);
        addCertificate(store.get(), certificate.x509());
    }
    for (const std::string& text : crls) {
        const std::vector<unsigned char> der = Base64::decode<std::vector<unsigned char>>(text);
        const unsigned char* cursor = der.data();
        const openssl::X509CrlPtr crl(
            d2i_X509_CRL(nullptr, &cursor, static_cast<long>(der.size())));
        if (!crl || X509_STORE_add_crl(store.get(), crl.get()) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    // CRLs the page gives are for checking: without this flag OpenSSL would keep them unused and
    // a revoked signer would verify.
    if (!crls.empty() && X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const std::string& handle : deviceAuthorities) {
        addCertificate(store.get(), device->certificate(handle)->x509());
    }
    return store;
}
