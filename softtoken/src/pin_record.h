// A PIN as the token keeps it: a salted PBKDF2-HMAC-SHA256 hash and its retry counter. The PIN
// itself is never stored. Used by the token state (SO and user PIN) and softtoken-util.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bytes.h"

namespace softtoken {

class PinRecord final {
public:
    PinRecord() = default;
    // A new record for the PIN with a fresh salt and the counter at its maximum.
    static PinRecord make(const Pin& pin, unsigned long maxRetries);

    bool isSet() const { return !m_hash.empty(); }
    bool matches(const Pin& pin) const;
    bool locked() const { return isSet() && m_left == 0; }
    unsigned long retriesLeft() const { return m_left; }
    unsigned long maxRetries() const { return m_max; }
    void countFailure();
    void resetCounter() { m_left = m_max; }

    nlohmann::json toJson() const;
    static PinRecord fromJson(const nlohmann::json& j);

private:
    Bytes m_salt;
    Bytes m_hash;
    unsigned long m_iterations = 0;
    unsigned long m_max = 0;
    unsigned long m_left = 0;
};

}  // namespace softtoken
