// The persistent state of one token ("<token>/token.json"): identity texts, PIN records (which
// hold the token key) and PIN policy, the PBKDF2 iteration count of new PINs, profile list.
// Written atomically; writers hold the token's folder lock.
#pragma once

#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pin_record.h"

namespace softtoken {

struct TokenState {
    std::string instance;  // changes whenever the token is made or formatted
    std::string label;
    std::string serial;
    std::string model;
    bool initialized = false;
    PinRecord so;
    PinRecord user;
    CK_ULONG pinChangePolicy = 2;
    CK_ULONG minSoPinLen = 6;
    CK_ULONG minUserPinLen = 6;
    bool soPinChanged = false;
    bool userPinChanged = false;
    std::vector<CK_ULONG> profiles;
    std::vector<CK_ULONG> selectedProfiles;
    // The token's setting for the PINs it stores from now on.
    unsigned long kdfIterations = kDefaultKdfIterations;
    // Key objects of the earlier form, with their values in the clear, are still to be re-stored
    // sealed (a re-storing that stopped half-way; the next login finishes it).
    bool clearKeysLeft = false;

    // The token as the earlier form left it: no PIN record holds the token key yet.
    bool isEarlierForm() const { return so.isEarlierForm() || user.isEarlierForm(); }

    static constexpr unsigned long kDefaultKdfIterations = 600000;
    // The iteration count a token takes when it is made, or re-stored from the earlier form (which
    // had none): TV_SOFTTOKEN_KDF_ITERATIONS (test tokens set it low) or the default. Throws
    // std::runtime_error naming the setting when it is not a whole number from 1000 to 100000000.
    static unsigned long kdfIterationsFromSetting();

    static bool existsIn(const std::string& folder);
    // Throws std::runtime_error on a missing or damaged file.
    static TokenState load(const std::string& folder);
    void save(const std::string& folder) const;
};

std::string newInstanceId();

}  // namespace softtoken
