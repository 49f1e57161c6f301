// CertificateBase: the core's view of one X.509 certificate, whether read from a token, taken
// from a system store or given by the page as text. Callers hold it through
// boost::shared_ptr<CertificateBase>; Certificate implements it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class Libp11Wrapper;

class CertificateBase {
public:
    // (attribute long name, value in UTF-8) in the order of the name.
    using NameEntries = std::vector<std::pair<std::string, std::string>>;
    // The certificate information the core reports by kind.
    enum CertificateInfo : int { SERIAL_NUMBER };

    CertificateBase() = default;
    CertificateBase(const CertificateBase&) = delete;
    CertificateBase& operator=(const CertificateBase&) = delete;
    virtual ~CertificateBase() = default;

    // The owned certificate (no new reference).
    virtual X509* x509() const = 0;
    // A new copy the caller frees.
    virtual X509* duplicateX509() const = 0;
    // A new reference to the public key the caller frees.
    virtual EVP_PKEY* publicKey() const = 0;
    // 0 unspecified, 1 token user, 2 authority, 3 other entity (CKA_CERTIFICATE_CATEGORY).
    virtual unsigned long category() const = 0;
    // SHA-1 of the DER as 20 lower-case hexadecimal pairs joined by ":".
    virtual std::string handle() const = 0;
    virtual void setId(const std::vector<unsigned char>& id) = 0;
    virtual std::vector<unsigned char> id() const = 0;
    // The token object's label; empty for a certificate not read from a token.
    virtual std::string label() const = 0;
    // Relabels the token object; OpensslException for a certificate not on a token.
    virtual void setLabel(const Libp11Wrapper* libp11, const std::string& label) = 0;
    virtual std::string text() const = 0;
    virtual std::string toPem() const = 0;
    virtual NameEntries subject() const = 0;
    virtual NameEntries issuer() const = 0;
    // Upper-case hexadecimal with the separator after every byte when hex is true and the
    // separator is not empty; decimal otherwise.
    virtual std::string serialNumber(bool hex, const std::string& separator) const = 0;
    virtual boost::posix_time::ptime validNotBefore() const = 0;
    virtual boost::posix_time::ptime validNotAfter() const = 0;
    // X509_get_key_usage's bits; all set when the certificate has no key usage.
    virtual uint32_t keyUsage() const = 0;
    // Short names of known purposes or policies, dotted numbers of the others.
    virtual std::vector<std::string> extKeyUsage() const = 0;
    virtual std::vector<std::string> policies() const = 0;
    // The subjectSignTool extension's text; empty when absent.
    virtual std::string subjectSignTool() const = 0;
};
