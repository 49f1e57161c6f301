/*
 * Implements the attribute set as a map from type to raw bytes. fromTemplate checks and copies a
 * caller's template, and the typed getters decode one-byte booleans and native CK_ULONG values.
 * toJson and fromJson store it as decimal keys with hexadecimal values. wipeAll cleanses every
 * value. Failures are raised through require with a PKCS#11 return code, or as
 * std::invalid_argument from the JSON side.
 */
#include "attributes.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "ck_error.h"

namespace softtoken {

// Native size and byte order: on a 64-bit little-endian host, the value 1 becomes 01 00 00 00 00
// 00 00 00, which getUlong reads back unchanged.
Bytes ulongBytes(CK_ULONG value) {
    Bytes out(sizeof(CK_ULONG));
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

Attributes Attributes::fromTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    // A null array is accepted only when it holds no entries.
    require(attrs != nullptr || count == 0, CKR_ARGUMENTS_BAD);
    Attributes out;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        require(a.pValue != nullptr || a.ulValueLen == 0, CKR_ARGUMENTS_BAD);
        // The unavailable-information marker cannot be a real length, so it is refused before any
        // copy.
        require(a.ulValueLen != CK_UNAVAILABLE_INFORMATION, CKR_ATTRIBUTE_VALUE_INVALID);
        // On a repeated type the whole call throws, and the partly built set is dropped.
        require(!out.has(a.type), CKR_TEMPLATE_INCONSISTENT);
        const auto* p = static_cast<const unsigned char*>(a.pValue);
        // A null value with zero length is stored as an empty value, so has() still reports the
        // type as present.
        out.m_values[a.type] = p != nullptr ? Bytes(p, p + a.ulValueLen) : Bytes();
    }
    return out;
}

const Bytes& Attributes::get(CK_ATTRIBUTE_TYPE type) const {
    const auto it = m_values.find(type);
    require(it != m_values.end(), CKR_TEMPLATE_INCOMPLETE);
    return it->second;
}

Bytes Attributes::getOr(CK_ATTRIBUTE_TYPE type, const Bytes& fallback) const {
    const auto it = m_values.find(type);
    return it == m_values.end() ? fallback : it->second;
}

bool Attributes::getBool(CK_ATTRIBUTE_TYPE type, bool fallback) const {
    const auto it = m_values.find(type);
    if (it == m_values.end()) {
        return fallback;
    }
    // Any non-zero byte reads as true, so 0x02 gives true.
    require(it->second.size() == 1, CKR_ATTRIBUTE_VALUE_INVALID);
    return it->second[0] != CK_FALSE;
}

CK_ULONG Attributes::getUlong(CK_ATTRIBUTE_TYPE type) const {
    const Bytes& v = get(type);
    // The size must be exactly sizeof(CK_ULONG), so a 4-byte value is refused on a host with an
    // 8-byte CK_ULONG.
    require(v.size() == sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID);
    CK_ULONG out = 0;
    std::memcpy(&out, v.data(), sizeof out);
    return out;
}

CK_ULONG Attributes::getUlongOr(CK_ATTRIBUTE_TYPE type, CK_ULONG fallback) const {
    // A present value of the wrong size still throws rather than falling back.
    return has(type) ? getUlong(type) : fallback;
}

void Attributes::setUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    m_values[type] = ulongBytes(value);
}

// emplace leaves an existing value untouched.
void Attributes::setIfAbsent(CK_ATTRIBUTE_TYPE type, Bytes value) {
    m_values.emplace(type, std::move(value));
}

void Attributes::merge(const Attributes& other) {
    for (const auto& kv : other.m_values) {
        // On a shared type, other's value wins; types found only here are kept.
        m_values[kv.first] = kv.second;
    }
}

// Values are compared byte for byte, so a boolean stored as 0x02 does not match 0x01. An empty
// template matches every set.
bool Attributes::matches(const Attributes& templ) const {
    for (const auto& kv : templ.m_values) {
        const auto it = m_values.find(kv.first);
        if (it == m_values.end() || it->second != kv.second) {
            return false;
        }
    }
    return true;
}

nlohmann::json Attributes::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& kv : m_values) {
        j[std::to_string(kv.first)] = toHex(kv.second);
    }
    return j;
}

Attributes Attributes::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) {
        throw std::invalid_argument("attributes are not a JSON object");
    }
    Attributes out;
    for (auto it = j.begin(); it != j.end(); ++it) {
        // A non-numeric key makes stoul throw, a non-string value makes get throw, and bad hex
        // makes fromHex throw. The keys "1" and "01" both give type 1, and the later one replaces
        // the earlier.
        out.m_values[std::stoul(it.key())] = fromHex(it.value().get<std::string>());
    }
    return out;
}

void Attributes::wipeAll() {
    for (auto& kv : m_values) {
        // Each value is cleansed before the map releases its storage; the set is empty afterwards.
        wipe(kv.second);
    }
    m_values.clear();
}

}  // namespace softtoken
