#include "pin_record.h"

#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace softtoken {

namespace {
constexpr unsigned long kIterations = 50000;
constexpr size_t kSaltLen = 16;
constexpr size_t kHashLen = 32;

Bytes derive(const Pin& pin, const Bytes& salt, unsigned long iterations) {
    Bytes out(kHashLen);
    static const char empty = 0;
    const char* pass = pin.empty() ? &empty : reinterpret_cast<const char*>(pin.data());
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(pin.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}
}  // namespace

PinRecord PinRecord::make(const Pin& pin, unsigned long maxRetries) {
    PinRecord r;
    r.m_salt.resize(kSaltLen);
    if (RAND_bytes(r.m_salt.data(), static_cast<int>(r.m_salt.size())) != 1) {
        throw std::runtime_error("no random salt");
    }
    r.m_iterations = kIterations;
    r.m_hash = derive(pin, r.m_salt, r.m_iterations);
    r.m_max = maxRetries;
    r.m_left = maxRetries;
    return r;
}

bool PinRecord::matches(const Pin& pin) const {
    if (!isSet()) {
        return false;
    }
    Bytes candidate = derive(pin, m_salt, m_iterations);
    const bool same = candidate.size() == m_hash.size() &&
                      CRYPTO_memcmp(candidate.data(), m_hash.data(), m_hash.size()) == 0;
    wipe(candidate);
    return same;
}

void PinRecord::countFailure() {
    if (m_left > 0) {
        --m_left;
    }
}

nlohmann::json PinRecord::toJson() const {
    return nlohmann::json{{"salt", toHex(m_salt)},
                          {"hash", toHex(m_hash)},
                          {"iterations", m_iterations},
                          {"max", m_max},
                          {"left", m_left}};
}

PinRecord PinRecord::fromJson(const nlohmann::json& j) {
    PinRecord r;
    if (j.is_null()) {
        return r;
    }
    r.m_salt = fromHex(j.at("salt").get<std::string>());
    r.m_hash = fromHex(j.at("hash").get<std::string>());
    r.m_iterations = j.at("iterations").get<unsigned long>();
    r.m_max = j.at("max").get<unsigned long>();
    r.m_left = j.at("left").get<unsigned long>();
    return r;
}

}  // namespace softtoken
