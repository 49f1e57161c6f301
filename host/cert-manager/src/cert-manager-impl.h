// The members of CertManagerTemplate, for its instantiations: tvlink's (cert-manager.cpp) and the
// tests', whose helper can fail either part.
#pragma once

#include "cert-manager.h"
#include "logger.h"

template <typename Helper>
CertManagerTemplate<Helper>::CertManagerTemplate()
    : m_store(Helper::makeTrustStore()),
      m_intermediates(std::make_shared<const CertificateList>(Helper::readIntermediateCerts())) {}

template <typename Helper>
void CertManagerTemplate<Helper>::update() noexcept {
    try {
        m_store = Helper::makeTrustStore();
        std::atomic_store(&m_intermediates, Intermediates(std::make_shared<const CertificateList>(
                                                Helper::readIntermediateCerts())));
    } catch (const std::exception& e) {
        try {
            TVLOG(error) << e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            TVLOG(error) << "Trust store update failed";
        } catch (...) {
        }
    }
}
