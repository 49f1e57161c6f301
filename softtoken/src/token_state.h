// The persistent state of one token ("<token>/token.json"): identity texts, PIN records and PIN
// policy, profile list. Written atomically; writers hold the token's folder lock.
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

    static bool existsIn(const std::string& folder);
    // Throws std::runtime_error on a missing or damaged file.
    static TokenState load(const std::string& folder);
    void save(const std::string& folder) const;
};

std::string newInstanceId();

}  // namespace softtoken
