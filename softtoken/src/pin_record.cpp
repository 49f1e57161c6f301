#include "pin_record.h"

#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "json_fields.h"

namespace softtoken {

namespace {
constexpr size_t kSaltLen = 16;
// What a record's seal is bound to tells how it holds the token key: sealed under the key its own
// PIN makes with its own salt, or under the PBKDF2 value that a record of the earlier form kept
// (which a copy of that file holds too). The previous versions bound both kinds to one label, so
// such a record cannot tell which it is.
const char kOwnPinLabel[] = "tavinel softtoken token key under its PIN";
const char kEarlierValueLabel[] = "tavinel softtoken token key under an earlier value";
const char kPreviousLabel[] = "tavinel softtoken token key";

// The key a PIN makes; also the check value that records of the earlier form kept.
sealing::Key derive(const Pin& pin, const Bytes& salt, unsigned long iterations) {
    sealing::Key out(sealing::kKeyLength);
    static const char empty = 0;
    const char* pass = pin.empty() ? &empty : reinterpret_cast<const char*>(pin.data());
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(pin.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

template <size_t N>
Bytes context(const char (&label)[N]) {
    return Bytes(label, label + N);
}
}  // namespace

PinRecord PinRecord::make(const Pin& pin, const sealing::Key& tokenKey, unsigned long maxRetries,
                          unsigned long iterations) {
    PinRecord r;
    r.m_salt.resize(kSaltLen);
    if (RAND_bytes(r.m_salt.data(), static_cast<int>(r.m_salt.size())) != 1) {
        throw std::runtime_error("no random salt");
    }
    r.m_iterations = iterations;
    r.m_sealedKey =
        sealing::seal(derive(pin, r.m_salt, r.m_iterations), tokenKey, context(kOwnPinLabel));
    r.m_max = maxRetries;
    r.m_left = maxRetries;
    return r;
}

bool PinRecord::open(const Pin& pin, sealing::Key& tokenKey, bool* renew) const {
    if (renew != nullptr) {
        *renew = false;
    }
    if (!isSet()) {
        return false;
    }
    const sealing::Key made = derive(pin, m_salt, m_iterations);
    if (isEarlierForm()) {
        tokenKey.clear();
        return made.size() == m_earlierCheck.size() &&
               CRYPTO_memcmp(made.data(), m_earlierCheck.data(), made.size()) == 0;
    }
    if (sealing::open(made, m_sealedKey, context(kOwnPinLabel), tokenKey)) {
        return true;
    }
    const bool opened = sealing::open(made, m_sealedKey, context(kEarlierValueLabel), tokenKey) ||
                        sealing::open(made, m_sealedKey, context(kPreviousLabel), tokenKey);
    if (opened && renew != nullptr) {
        *renew = true;
    }
    return opened;
}

void PinRecord::adoptTokenKey(const sealing::Key& tokenKey) {
    if (!isEarlierForm()) {
        return;
    }
    const sealing::Key made(m_earlierCheck.begin(), m_earlierCheck.end());
    m_sealedKey = sealing::seal(made, tokenKey, context(kEarlierValueLabel));
    wipe(m_earlierCheck);
}

void PinRecord::countFailure() {
    if (m_left > 0) {
        --m_left;
    }
}

nlohmann::json PinRecord::toJson() const {
    nlohmann::json j{
        {"salt", toHex(m_salt)}, {"iterations", m_iterations}, {"max", m_max}, {"left", m_left}};
    if (isEarlierForm()) {
        j["hash"] = toHex(m_earlierCheck);
    } else {
        j["tokenKey"] = toHex(m_sealedKey);
    }
    return j;
}

PinRecord PinRecord::fromJson(const nlohmann::json& j, const std::string& name) {
    using namespace json_fields;
    PinRecord r;
    if (j.is_null()) {
        return r;
    }
    r.m_salt = hex(j, name, "salt");
    if (j.is_object() && j.contains("tokenKey")) {
        // The previous version's "earlierValue" is not read: the seal itself tells.
        r.m_sealedKey = hex(j, name, "tokenKey");
    } else {
        r.m_earlierCheck = hex(j, name, "hash");
    }
    if (!r.isSet()) {
        throw std::invalid_argument("field \"" + name + "\": a PIN record without a key");
    }
    r.m_iterations = number(j, name, "iterations", 1, kMaxKdfIterations);
    r.m_max = number(j, name, "max");
    r.m_left = number(j, name, "left");
    return r;
}

}  // namespace softtoken
