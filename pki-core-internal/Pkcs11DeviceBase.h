// Pkcs11DeviceBase: one connected token as the core's operations see it. So far it carries what
// the verification store reads (the device's certificates); the device's other operations join
// it with Pkcs11Device.
#pragma once

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

class CertificateBase;

class Pkcs11DeviceBase {
public:
    Pkcs11DeviceBase() = default;
    Pkcs11DeviceBase(const Pkcs11DeviceBase&) = delete;
    Pkcs11DeviceBase& operator=(const Pkcs11DeviceBase&) = delete;
    virtual ~Pkcs11DeviceBase() = default;

    // The token certificate with the handle; CertificateNotFoundException when there is none.
    virtual boost::shared_ptr<CertificateBase> certificate(const std::string& handle) const = 0;
    // Handles of the token's certificates of the category, sorted, each once.
    virtual std::vector<std::string> enumerateCertificates(unsigned long category) const = 0;
};
