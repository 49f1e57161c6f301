// An object's attribute set: type -> value bytes, with typed access and the checks PKCS#11
// templates need. Used by the object store, the object rules and every mechanism.
#pragma once

#include <map>

#include <nlohmann/json_fwd.hpp>
#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {

class Attributes final {
public:
    // Copies a caller's template; a duplicate type gives CKR_TEMPLATE_INCONSISTENT and a NULL value
    // with a non-zero length CKR_ARGUMENTS_BAD.
    static Attributes fromTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count);

    bool has(CK_ATTRIBUTE_TYPE type) const { return m_values.count(type) != 0; }
    // Throws CkError(CKR_TEMPLATE_INCOMPLETE) when absent.
    const Bytes& get(CK_ATTRIBUTE_TYPE type) const;
    Bytes getOr(CK_ATTRIBUTE_TYPE type, const Bytes& fallback) const;
    // A CK_BBOOL attribute; a value that is not one byte gives CKR_ATTRIBUTE_VALUE_INVALID.
    bool getBool(CK_ATTRIBUTE_TYPE type, bool fallback) const;
    // A CK_ULONG attribute; absent: CKR_TEMPLATE_INCOMPLETE; wrong size:
    // CKR_ATTRIBUTE_VALUE_INVALID.
    CK_ULONG getUlong(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG getUlongOr(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const;

    void set(CK_ATTRIBUTE_TYPE type, Bytes value) { m_values[type] = std::move(value); }
    void setBool(CK_ATTRIBUTE_TYPE type, bool value) { m_values[type] = Bytes(1, value ? 1 : 0); }
    void setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void setIfAbsent(CK_ATTRIBUTE_TYPE type, Bytes value);
    void erase(CK_ATTRIBUTE_TYPE type) { m_values.erase(type); }
    // Copies every attribute of other over this set.
    void merge(const Attributes& other);

    // True when every attribute of the template is present here with an equal value.
    bool matches(const Attributes& templ) const;

    const std::map<CK_ATTRIBUTE_TYPE, Bytes>& values() const { return m_values; }
    // A JSON object of decimal type -> hexadecimal value; throws on anything else.
    nlohmann::json toJson() const;
    static Attributes fromJson(const nlohmann::json& object);
    // Wipes every value (for secret material going out of scope).
    void wipeAll();

private:
    std::map<CK_ATTRIBUTE_TYPE, Bytes> m_values;
};

Bytes ulongBytes(CK_ULONG value);
inline Bytes boolBytes(bool value) {
    return Bytes(1, value ? 1 : 0);
}

}  // namespace softtoken
