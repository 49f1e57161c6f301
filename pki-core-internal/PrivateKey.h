// PrivateKey: a private key found on a token, over the token library's key record (owned by the
// device's key cache, so a PrivateKey lives for one operation). Made by devices.
#pragma once

#include <vector>

#include "PrivateKeyBase.h"

class CryptoBase;

class PrivateKey final : public PrivateKeyBase {
public:
    // BadParamsException for a null record.
    PrivateKey(const CryptoBase* crypto, PKCS11_key_st* key);

    std::string label() const override;
    std::string id() const override;
    // InternalErrorException for another kind or a failed read.
    bool getAttributeBool(Attribute attribute) const override;
    // PrivateKeyUsagePeriodValueInvalidException for a date that is not "YYYYMMDD".
    KeyUsagePeriod getUsagePeriod() const override;
    void setLabel(const std::string& label) override;
    EVP_PKEY* getEvpPkey() const override;
    PKCS11_key_st* pkcs11Key() const override;

private:
    boost::optional<int64_t> readDate(CK_ATTRIBUTE_TYPE type) const;

    const CryptoBase* m_crypto;
    PKCS11_key_st* m_key;
    std::vector<unsigned char> m_id;
};
