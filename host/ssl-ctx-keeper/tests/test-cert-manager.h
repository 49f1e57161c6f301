// A stand-in for the trust store in the keeper's tests: trust anchors and intermediates chosen by
// the test (RSA/ECDSA, which the real trust store leaves out), the intermediates replaced as a
// whole snapshot like the real one.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <openssl/x509_vfy.h>

#include "tv/openssl_handles.h"
#include "system-store.h"

class TestCertManager {
public:
    using Intermediates = std::shared_ptr<const CertificateList>;

    explicit TestCertManager(const std::vector<X509*>& anchors)
        : m_store(X509_STORE_new()), m_intermediates(std::make_shared<const CertificateList>()) {
        for (X509* anchor : anchors) {
            X509_STORE_add_cert(m_store.get(), anchor);
        }
    }

    X509_STORE* store() const { return m_store.get(); }
    Intermediates intermediates() const { return std::atomic_load(&m_intermediates); }

    void setIntermediates(const std::vector<X509*>& certificates) {
        auto list = std::make_shared<CertificateList>();
        for (X509* certificate : certificates) {
            X509_up_ref(certificate);
            list->emplace_back(certificate);
        }
        std::atomic_store(&m_intermediates, Intermediates(std::move(list)));
    }

private:
    openssl::X509StorePtr m_store;
    Intermediates m_intermediates;
};
