// The core's interface of a PKCS#10 request builder: subject entries, requested extensions and
// attributes, then one signature and the PEM text. The certificate-request operation drives it;
// Pkcs10Request is the one implementation.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "PrivateKeyBase.h"

class Pkcs10RequestBase {
public:
    // int-based: another number from a page is a valid value, refused by the request.
    enum Encoding : int { PEM = 0 };

    virtual ~Pkcs10RequestBase() = default;

    // Attribute name (short, long or dotted) and UTF-8 value; each entry is its own RDN.
    virtual void addSubjectEntry(const std::string& name, const std::string& value) = 0;
    // OpenSSL's key usage names ("digitalSignature", ...).
    virtual void addKeyUsage(const std::vector<std::string>& usages, bool critical) = 0;
    // Purpose names or dotted identifiers; written once each, in text order.
    virtual void addExtKeyUsage(const std::vector<std::string>& purposes, bool critical) = 0;
    // Policy names or dotted identifiers, without qualifiers.
    virtual void addCertificatePolicies(const std::vector<std::string>& policies,
                                        bool critical) = 0;
    virtual void addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) = 0;
    virtual void setSubjectSignTool(const std::string& tool, bool critical) = 0;
    // A DER value under any identifier; refused when an extension of that type is already there.
    virtual void addCustomExtension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value) = 0;
    // DER-encoded values of one attribute; an identifier OpenSSL does not know is registered.
    virtual void addCustomAttribute(const std::string& oid,
                                    const std::vector<std::vector<unsigned char>>& values) = 0;
    // Completes the request with the key's public half and signs it with the key (on the token
    // when the key is a token key) and the digest of the NID.
    virtual void sign(EVP_PKEY* key, int digestNid) = 0;
    virtual std::string encode(Encoding encoding) = 0;
};
