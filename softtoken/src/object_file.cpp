#include "object_file.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "certificate_fields.h"
#include "ck_error.h"
#include "object_rules.h"

namespace softtoken {
namespace object_file {

namespace {

constexpr int kFormat = 2;
const char kContextLabel[] = "tavinel softtoken object";

template <class Container>
void appendNumber(Container& out, unsigned long long value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    }
}

// Type (8 bytes), length (4 bytes) and value of each attribute, in type order.
template <class Container>
void appendRecords(Container& out, const Attributes& attrs) {
    for (const auto& kv : attrs.values()) {
        appendNumber(out, kv.first, 8);
        appendNumber(out, kv.second.size(), 4);
        out.insert(out.end(), kv.second.begin(), kv.second.end());
    }
}

// What a seal is bound to: every attribute kept in the clear.
Bytes contextOf(const Attributes& clear) {
    Bytes context(kContextLabel, kContextLabel + sizeof kContextLabel);
    appendRecords(context, clear);
    return context;
}

unsigned long long readNumber(const tv::SecureBytes& in, size_t& at, int bytes) {
    if (in.size() - at < static_cast<size_t>(bytes)) {
        throw std::invalid_argument("short record");
    }
    unsigned long long value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = value << 8 | in[at++];
    }
    return value;
}

// The earlier form kept no CKA_MODULUS_BITS for an RSA public key: it is the modulus's size, as
// generation and import set it.
void completeEarlierForm(Attributes& attrs) {
    if (attrs.getUlongOr(CKA_CLASS, CKO_DATA) != CKO_PUBLIC_KEY ||
        attrs.getUlongOr(CKA_KEY_TYPE, CKK_VENDOR_DEFINED) != CKK_RSA ||
        attrs.has(CKA_MODULUS_BITS) || !attrs.has(CKA_MODULUS)) {
        return;
    }
    const Bytes& modulus = attrs.get(CKA_MODULUS);
    CK_ULONG bits = 0;
    for (size_t i = 0; i < modulus.size(); ++i) {
        if (modulus[i] != 0) {
            bits = 8 * (modulus.size() - i - 1);
            for (unsigned top = modulus[i]; top != 0; top >>= 1) {
                ++bits;
            }
            break;
        }
    }
    attrs.setUlong(CKA_MODULUS_BITS, bits);
}

}  // namespace

Contents parse(const Bytes& file) {
    const nlohmann::json j = nlohmann::json::parse(file.begin(), file.end());
    Contents out;
    if (!j.is_object() || !j.contains("format")) {
        out.attrs = Attributes::fromJson(j);
        completeEarlierForm(out.attrs);
        completeCertificateFields(out.attrs);
        out.earlierForm = true;
        return out;
    }
    if (j.at("format") != kFormat) {
        throw std::invalid_argument("unknown object file format");
    }
    out.attrs = Attributes::fromJson(j.at("attributes"));
    if (object_rules::holdsSecrets(out.attrs)) {
        throw std::invalid_argument("secret part in the clear");
    }
    if (j.contains("sealed")) {
        out.sealed = fromHex(j.at("sealed").get<std::string>());
    }
    // Certificates stored without them (by C_CreateObject, before they were filled in); a
    // certificate has no sealed part bound to its attributes.
    completeCertificateFields(out.attrs);
    return out;
}

Written write(const Attributes& attrs, const sealing::Key& tokenKey) {
    Attributes clear;
    Attributes secret;
    for (const auto& kv : attrs.values()) {
        (object_rules::isSecretPart(attrs, kv.first) ? secret : clear).set(kv.first, kv.second);
    }
    Written out;
    nlohmann::json j{{"format", kFormat}, {"attributes", clear.toJson()}};
    if (!secret.values().empty()) {
        require(!tokenKey.empty(), CKR_USER_NOT_LOGGED_IN);
        tv::SecureBytes plain;
        appendRecords(plain, secret);
        secret.wipeAll();
        out.sealed = sealing::seal(tokenKey, plain, contextOf(clear));
        j["sealed"] = toHex(out.sealed);
    }
    const std::string text = j.dump();
    out.file.assign(text.begin(), text.end());
    return out;
}

bool unseal(Contents& contents, const sealing::Key& tokenKey) {
    tv::SecureBytes plain;
    if (contents.sealed.empty() ||
        !sealing::open(tokenKey, contents.sealed, contextOf(contents.attrs), plain)) {
        return false;
    }
    // Written by the token itself (it authenticated), so a bad record is a fault of the token.
    size_t at = 0;
    while (at < plain.size()) {
        const CK_ATTRIBUTE_TYPE type = readNumber(plain, at, 8);
        const size_t length = readNumber(plain, at, 4);
        require(plain.size() - at >= length && !contents.attrs.has(type), CKR_GENERAL_ERROR);
        contents.attrs.set(type, Bytes(plain.begin() + at, plain.begin() + at + length));
        at += length;
    }
    return true;
}

}  // namespace object_file
}  // namespace softtoken
