// Certificate: the core's one X.509 certificate object (a private copy), made from a store
// certificate, a token certificate record or the page's text; also turns handles into SHA-1
// digests and back. Used by devices, stores, CMS and the core's operations.
#pragma once

#include <boost/array.hpp>
#include <boost/shared_ptr.hpp>

#include "CertificateBase.h"
#include "libp11.h"

class Certificate final : public CertificateBase {
public:
    // A system-store certificate; the certificate is copied.
    Certificate(const X509& x509, unsigned long category);
    // A token certificate: copies its certificate and CKA_ID and keeps the record (not owned).
    Certificate(PKCS11_cert_st* tokenCertificate, unsigned long category);
    // The page's PEM text or bare Base64 of the DER.
    Certificate(std::string text, unsigned long category);

    // WrongCertificateCategoryException for a category above 3.
    static void checkCategory(unsigned long category);
    static std::string makeHandle(const X509& x509);
    // The 20-byte digest a handle names; BadParamsException when it names none.
    static boost::array<unsigned char, 20> parseHandle(const std::string& handle);
    static NameEntries parseDn(const X509_NAME* name);

    X509* x509() const override;
    X509* duplicateX509() const override;
    EVP_PKEY* publicKey() const override;
    unsigned long category() const override;
    std::string handle() const override;
    void setId(const std::vector<unsigned char>& id) override;
    std::vector<unsigned char> id() const override;
    std::string label() const override;
    void setLabel(const Libp11Wrapper* libp11, const std::string& label) override;
    std::string text() const override;
    std::string toPem() const override;
    NameEntries subject() const override;
    NameEntries issuer() const override;
    std::string serialNumber(bool hex, const std::string& separator) const override;
    boost::posix_time::ptime validNotBefore() const override;
    boost::posix_time::ptime validNotAfter() const override;
    uint32_t keyUsage() const override;
    std::vector<std::string> extKeyUsage() const override;
    std::vector<std::string> policies() const override;
    std::string subjectSignTool() const override;

private:
    void adopt(X509* copy);

    boost::shared_ptr<X509> m_certificate;
    unsigned long m_category;
    std::vector<unsigned char> m_id;
    std::string m_handle;
    PKCS11_cert_st* m_tokenCertificate = nullptr;
};
