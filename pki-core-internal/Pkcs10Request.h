// Pkcs10Request: the PKCS#10 request builder of the plug-in core. Every extension is built as
// its ASN.1 structure from the page's values, never through OpenSSL's configuration syntax, so a
// value can only ever be a value. Made by the crypto context for the certificate-request operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "OpensslStack.h"
#include "Pkcs10RequestBase.h"
#include "tv/openssl_handles.h"

class Pkcs10Request final : public Pkcs10RequestBase {
public:
    Pkcs10Request();

    void addSubjectEntry(const std::string& name, const std::string& value) override;
    void addKeyUsage(const std::vector<std::string>& usages, bool critical) override;
    void addExtKeyUsage(const std::vector<std::string>& purposes, bool critical) override;
    void addCertificatePolicies(const std::vector<std::string>& policies, bool critical) override;
    void addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) override;
    void setSubjectSignTool(const std::string& tool, bool critical) override;
    void addCustomExtension(const std::string& oid, bool critical,
                            const std::vector<unsigned char>& value) override;
    void addCustomAttribute(const std::string& oid,
                            const std::vector<std::vector<unsigned char>>& values) override;
    void sign(EVP_PKEY* key, int digestNid) override;
    std::string encode(Encoding encoding) override;

    // The longest subject value accepted for the attribute, where the request allows more than
    // OpenSSL's own upper bound (commonName 255, organizationName 1024, emailAddress 255); -1 for
    // any other attribute.
    static long subjectLengthLimit(int nid);

private:
    void addExtension(openssl::X509ExtensionPtr extension);

    Openssl::Stack<X509_EXTENSION> m_extensions;
    openssl::X509NamePtr m_subject;
    openssl::X509ReqPtr m_request;
    std::vector<openssl::X509AttributePtr> m_attributes;
};
