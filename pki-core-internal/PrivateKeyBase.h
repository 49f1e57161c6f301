// PrivateKeyBase: one private key object of a token as the core's operations see it: label, id,
// permissions, usage period, relabelling and the OpenSSL key that runs on the token. PrivateKey
// implements it; callers hold it through boost::shared_ptr<PrivateKeyBase>.
#pragma once

#include <openssl/evp.h>

#include <boost/optional.hpp>

#include <cstdint>
#include <string>

#include "libp11.h"

class PrivateKeyBase {
public:
    // The boolean attributes that can be asked for. The core's enums are int-based: a page's number
    // outside the names is a valid value that the operations refuse, not undefined behaviour.
    enum Attribute : int { DERIVE, DECRYPT };
    // The kinds of key information the core reports.
    enum KeyInfo : int { ALGORITHM, SPEC, USAGE_PERIOD };
    // Seconds since 1970-01-01 00:00:00 UTC; absent when the token holds no date.
    struct KeyUsagePeriod {
        boost::optional<int64_t> start;
        boost::optional<int64_t> end;
    };

    PrivateKeyBase() = default;
    PrivateKeyBase(const PrivateKeyBase&) = delete;
    PrivateKeyBase& operator=(const PrivateKeyBase&) = delete;
    virtual ~PrivateKeyBase() = default;

    // The key's label; empty when it has none.
    virtual std::string label() const = 0;
    // CKA_ID as lower-case hexadecimal pairs joined by ":".
    virtual std::string id() const = 0;
    virtual bool getAttributeBool(Attribute attribute) const = 0;
    virtual KeyUsagePeriod getUsagePeriod() const = 0;
    virtual void setLabel(const std::string& label) = 0;
    // The token library's OpenSSL key of the record (owned by the library).
    virtual EVP_PKEY* getEvpPkey() const = 0;
    virtual PKCS11_key_st* pkcs11Key() const = 0;
};
