// CertificateStore::SystemStoreType: which of the user's system certificate stores ("MY", "CA",
// "ROOT") the page names by 0, 1 or 2.
#pragma once

namespace CertificateStore {

class SystemStoreType {
public:
    enum Kind : int { MY = 0, CA = 1, ROOT = 2 };

    // BadParamsException ("Wrong system store type") for any other number.
    static SystemStoreType fromInt(int value);

    Kind kind() const { return m_kind; }
    // "MY", "CA" or "ROOT".
    const char* storeName() const;

private:
    explicit SystemStoreType(Kind kind) : m_kind(kind) {}

    Kind m_kind;
};

}  // namespace CertificateStore
