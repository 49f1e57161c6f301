// One token in a slot: its folder, persistent state, objects and journal, the PIN rules
// (verification with retry counters, changes, initialisation, format) and the token key that a
// login opens. Used by the module and softtoken-util.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <p11-kit/pkcs11.h>

#include "clear_key_list.h"
#include "file_util.h"
#include "journal.h"
#include "object_store.h"
#include "sealing.h"
#include "token_state.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {

class Token final {
public:
    // Throws std::runtime_error (TokenFileError for its token file) when the folder holds no
    // usable token. Completes or removes what writers killed half-way left behind.
    explicit Token(std::string folder);

    const std::string& folder() const { return m_folder; }
    const std::string& instance() const { return m_state.instance; }
    const TokenState& state() const { return m_state; }
    ObjectStore& objects() { return m_objects; }
    const Journal& journal() const { return m_journal; }

    // PIN checks count failures and lock at zero; results are PKCS#11 codes. A try is counted on
    // disk before the PIN is checked: a token that cannot store it refuses every PIN. A PIN out
    // of the token's length range is refused uncounted. The right PIN opens the token key: the
    // user's opens the key objects, the SO's is kept for C_InitPIN. A token of the earlier form is
    // re-stored with its keys sealed at the first login.
    CK_RV login(CK_USER_TYPE user, const Pin& pin);
    // Forgets the token key and closes the key objects again; keys that a re-storing left in the
    // clear are not used until the next login lists them again.
    void logout();
    CK_RV setPin(CK_USER_TYPE user, const Pin& oldPin, const Pin& newPin);
    // The SO sets a new user PIN; it opens the same token key, so the user's keys stay usable.
    CK_RV initUserPin(const Pin& newPin);
    // Both make the token new, all or nothing: a call that fails or is killed leaves the token
    // as it was, or (killed after the new token file took its place) wholly new once it is opened
    // again. The label of initToken is checked already (tokenLabel); format's is checked first.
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
    // The folder lock of a change; CkError(CKR_DEVICE_REMOVED) when the folder is gone.
    FolderLock lockFolder() const;
    // The token file as it is now (TokenState::loadPresent).
    TokenState readState() const;
    void takeState(TokenState state);
    // Under the folder lock, before a change: the token file as it is now, which must still be this
    // token's (CkError(CKR_DEVICE_REMOVED) else).
    void reloadState();
    void saveState();
    CK_RV checkPinLength(CK_USER_TYPE user, const Pin& pin) const;
    // Counts a try of the PIN on disk, checks it, and takes the try back when it is right.
    // *renew as PinRecord::open tells it.
    CK_RV verifyPin(PinRecord& record, const Pin& pin, sealing::Key& tokenKey,
                    bool* renew = nullptr);
    // The SO's PIN for an action that replaces the token's content; a wrong one is journalled.
    CK_RV verifySoPin(const Pin& pin, const char* refusal);
    // After the right PIN of user: re-stores a token of the earlier form (or finishes a re-storing
    // that stopped) so that its PIN records hold the token key and its keys are sealed under it.
    // The record of the PIN in hand is made afresh when renew (it may hold the token key under an
    // earlier value).
    void completeNewForm(CK_USER_TYPE user, const Pin& pin, sealing::Key& tokenKey, bool renew);
    // False for a token file of the earlier form beside sealed keys: a planted file, not a token to
    // re-store.
    bool isWholeForm();
    // The PBKDF2 count of a new PIN record: the token's, never below the module's setting.
    unsigned long newRecordIterations();
    // Puts the new state of a new token in place in one step (the caller holds the folder lock):
    // a marker names the new token first, then the token file is replaced, then every object of
    // the old token but the hardware-feature object goes and the journal records the event
    // (started afresh when clearJournal). Whoever opens the token next finishes a call killed
    // after the switch, and forgets one killed before it.
    void replaceContent(const TokenState& next, bool clearJournal);
    // What the marker of a killed replaceContent asks for, done or forgotten. The caller holds the
    // folder lock.
    void finishReplacedContent();
    void removeOldContent(bool clearJournal);
    void takeKey(CK_USER_TYPE user, sealing::Key tokenKey);

    std::string m_folder;
    TokenState m_state;
    ObjectStore m_objects;
    Journal m_journal;
    sealing::Key m_key;  // open while someone is logged in
    // Key files that a re-storing could not seal, listed under the token key: in use as they are
    // until the logout.
    clear_key_list::List m_clearKeysInUse;
    CK_USER_TYPE m_keyHolder = ~static_cast<CK_USER_TYPE>(0);
    // A right PIN whose try this process could not give back: the record as it was left on disk
    // then, with the try counted (null: none owed). The next try of that PIN's record starts from
    // the try given back while the file still shows that record, so right PINs on a failing disk
    // never add up to the lock.
    std::optional<nlohmann::json> m_userReturnOwed;
    std::optional<nlohmann::json> m_soReturnOwed;
};

// True for a name in a token folder that is the token's own: its files, their lock and its object
// folder (every file in which is the token's too).
bool isTokenFileName(const std::string& name);
// True for a folder that holds nothing but what a token's writers make (a staging folder that a
// killed command left): nothing of anyone else's would go with it.
bool holdsOnlyTokenFiles(const std::string& folder);

constexpr CK_ULONG kMaxPinLen = 32;
constexpr CK_ULONG kTotalMemory = 1024 * 1024;

}  // namespace softtoken
