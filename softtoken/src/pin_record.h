// A PIN as the token keeps it: the token key sealed under a key made from the PIN (salted
// PBKDF2-HMAC-SHA256 with the token's iteration count), and the PIN's retry counter. Neither the
// PIN nor anything that checks it without the work of the KDF is stored: a PIN is right when it
// opens the token key. A record of the earlier form keeps the PBKDF2 value itself; it is
// re-stored in this form at the first login, and made afresh at its own PIN's first login after
// that: the seal itself tells such a record, not any field of the file. Used by the token state
// and softtoken-util.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bytes.h"
#include "sealing.h"

namespace softtoken {

class PinRecord final {
public:
    PinRecord() = default;
    // A new record for the PIN with a fresh salt, the token key sealed under it and the counter
    // at its maximum.
    static PinRecord make(const Pin& pin, const sealing::Key& tokenKey, unsigned long maxRetries,
                          unsigned long iterations);

    bool isSet() const { return !m_sealedKey.empty() || !m_earlierCheck.empty(); }
    bool isEarlierForm() const { return !m_earlierCheck.empty(); }
    // True for the right PIN; the token key goes to tokenKey (left empty by a record of the
    // earlier form, which holds none). *renew (when given) tells a record to make afresh with the
    // PIN: one re-stored by adoptTokenKey, or sealed by a previous version, which could have been
    // either.
    bool open(const Pin& pin, sealing::Key& tokenKey, bool* renew = nullptr) const;
    // Re-stores a record of the earlier form: the token key sealed under the PBKDF2 value it kept,
    // which the record then forgets. The same PIN opens it, and so does that value from a copy of
    // the earlier file, until the record is made afresh.
    void adoptTokenKey(const sealing::Key& tokenKey);

    bool locked() const { return isSet() && m_left == 0; }
    unsigned long retriesLeft() const { return m_left; }
    unsigned long maxRetries() const { return m_max; }
    void countFailure();
    void resetCounter() { m_left = m_max; }

    nlohmann::json toJson() const;
    // The record of the field name; throws std::invalid_argument naming the field that is
    // missing or of the wrong kind.
    static PinRecord fromJson(const nlohmann::json& j, const std::string& name);

private:
    Bytes m_salt;
    Bytes m_sealedKey;
    Bytes m_earlierCheck;
    unsigned long m_iterations = 0;
    unsigned long m_max = 0;
    unsigned long m_left = 0;
};

// PBKDF2 iteration counts a token may set.
constexpr unsigned long kMinKdfIterations = 1000;
constexpr unsigned long kMaxKdfIterations = 100000000;

}  // namespace softtoken
