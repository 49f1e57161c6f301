// One token in a slot: its folder, persistent state, objects and journal, and the PIN rules
// (verification with retry counters, changes, initialisation, format). Used by the module.
#pragma once

#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

#include "journal.h"
#include "object_store.h"
#include "token_state.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {

class Token final {
public:
    // Throws std::runtime_error when the folder holds no readable token.
    explicit Token(std::string folder);

    const std::string& folder() const { return m_folder; }
    const std::string& instance() const { return m_state.instance; }
    const TokenState& state() const { return m_state; }
    ObjectStore& objects() { return m_objects; }
    const Journal& journal() const { return m_journal; }

    // PIN checks count failures and lock at zero; results are PKCS#11 codes.
    CK_RV login(CK_USER_TYPE user, const Pin& pin);
    CK_RV setPin(CK_USER_TYPE user, const Pin& oldPin, const Pin& newPin);
    CK_RV initUserPin(const Pin& newPin);
    CK_RV initToken(const Pin& soPin, const std::string& label);
    CK_RV format(const Pin& adminPin, const TV_FORMAT_PARAMS& params);
    CK_RV unblockUserPin();
    CK_RV selectProfiles(const std::vector<CK_ULONG>& values);

    // Re-reads PIN counters and objects that other processes may have changed.
    void refresh();
    void fillTokenInfo(CK_TOKEN_INFO& info) const;
    void fillExtendedInfo(TV_TOKEN_INFO_EXTENDED& info) const;
    void record(const std::string& event);

    // Creates the vendor hardware-feature object when the token has none.
    void ensureHardwareFeature();

    // Writes a brand-new token into folder (used by softtoken-util and tests).
    static void create(const std::string& folder, const std::string& label, const Pin& soPin,
                       const Pin* userPin, CK_ULONG maxRetries);

private:
    void reloadState();
    void saveState();
    CK_RV checkPinLength(CK_USER_TYPE user, const Pin& pin) const;

    std::string m_folder;
    TokenState m_state;
    ObjectStore m_objects;
    Journal m_journal;
};

constexpr CK_ULONG kMaxPinLen = 32;
constexpr CK_ULONG kTotalMemory = 1024 * 1024;

}  // namespace softtoken
