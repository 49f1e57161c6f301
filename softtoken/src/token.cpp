#include "token.h"

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ck_error.h"
#include "clear_key_list.h"
#include "file_util.h"
#include "json_fields.h"
#include "object_rules.h"
#include "tv/json_parse.h"
#include "warning.h"

namespace softtoken {

namespace {

void padCopy(CK_UTF8CHAR* dst, size_t width, const std::string& text) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, text.data(), std::min(width, text.size()));
}

CK_FLAGS pinFlags(const PinRecord& pin, CK_FLAGS low, CK_FLAGS finalTry, CK_FLAGS locked) {
    if (!pin.isSet()) {
        return 0;
    }
    CK_FLAGS f = 0;
    if (pin.retriesLeft() == 0) {
        f |= locked;
    } else if (pin.retriesLeft() == 1) {
        f |= finalTry | low;
    } else if (pin.retriesLeft() < pin.maxRetries()) {
        f |= low;
    }
    return f;
}

Attributes hardwareFeatureObject() {
    Attributes a;
    a.setUlong(CKA_CLASS, CKO_HW_FEATURE);
    a.setUlong(CKA_HW_FEATURE_TYPE, CKH_TV_TOKEN_FEATURES);
    a.setBool(CKA_TOKEN, true);
    a.setBool(CKA_PRIVATE, false);
    a.setBool(CKA_MODIFIABLE, false);
    a.set(CKA_TV_HW_SM, Bytes{0});
    a.setUlong(CKA_TV_HW_SM_MODE, 0);
    a.setUlong(CKA_TV_HW_ATTR_80003002, 0);
    a.setUlong(CKA_TV_HW_ATTR_80003003, 0);
    a.setUlong(CKA_TV_HW_INTERFACES, 1);
    a.set(CKA_TV_HW_EXTERNAL_AUTH, Bytes{0});
    a.setUlong(CKA_TV_HW_BIO, 0);
    a.set(CKA_TV_HW_CUSTOM_PIN, Bytes{0});
    for (CK_ATTRIBUTE_TYPE t = CKA_TV_HW_ATTR_80003008; t <= CKA_TV_HW_ATTR_8000300F; ++t) {
        a.set(t, Bytes{0});
    }
    a.set(CKA_TV_HW_VENDOR_MODEL_NAME, toBytes("Tavinel ONYX (software)"));
    a.set(CKA_TV_HW_TLS_PROFILE, Bytes{1});
    return a;
}

std::string newSerial() {
    return newInstanceId();
}

const char* const kEarlierBesideSealed = "PIN records of the earlier form beside sealed keys";

// Names the new token while C_InitToken or format puts it in place (Token::replaceContent).
const char* const kReplacingMarker = "new-token.commit";

// The files of the token folder that the token writes (each through a temporary file beside it).
bool isTokenFolderFile(const std::string& name) {
    return name == kTokenFileName || name == kJournalFileName || name == kReplacingMarker;
}

}  // namespace

bool isTokenFileName(const std::string& name) {
    return isTokenFolderFile(name) || name == ".lock" || name == "objects";
}

bool holdsOnlyTokenFiles(const std::string& folder) {
    for (const std::string& name : listFolder(folder)) {
        const bool own = isTokenFileName(name) || isTokenFolderFile(temporaryTarget(name));
        if (!own) {
            return false;
        }
    }
    for (const std::string& name : listFolder(folder + "/objects")) {
        if (!isObjectFolderFileName(name)) {
            return false;
        }
    }
    return true;
}

Token::Token(std::string folder)
    : m_folder(std::move(folder)),
      m_state(TokenState::load(m_folder)),
      m_objects(m_folder + "/objects", m_folder),
      m_journal(m_folder) {
    try {
        FolderLock lock(m_folder);
        finishReplacedContent();
        m_objects.recoverInterruptedWrites();
        removeTemporaryFiles(m_folder, isTokenFolderFile);
    } catch (const std::exception&) {
        // A token that cannot be written keeps them until it can.
    }
    m_state = TokenState::load(m_folder);  // as the writers left it
    m_objects.belongTo(m_state.instance);
    m_objects.acceptClearKeys(m_state.isEarlierForm());
    m_objects.refresh();
    if (!isWholeForm()) {
        throw TokenFileError(m_folder + "/token.json: " + kEarlierBesideSealed);
    }
}

bool Token::isWholeForm() {
    if (!m_state.isEarlierForm()) {
        return true;
    }
    m_objects.refresh();
    return !m_objects.holdsSealedParts();
}

FolderLock Token::lockFolder() const {
    return lockTokenFolder(m_folder);
}

TokenState Token::readState() const {
    return TokenState::loadPresent(m_folder);
}

void Token::takeState(TokenState state) {
    m_state = std::move(state);
    m_objects.acceptClearKeys(m_state.isEarlierForm(), m_clearKeysInUse);
    // Damaged like a file that does not parse: nothing may be re-stored from it.
    require(isWholeForm(), CKR_DEVICE_REMOVED);
}

void Token::reloadState() {
    TokenState current = readState();
    // Another token in the folder now (this one formatted or made anew by another process, or
    // taken out and another put in): nothing of this one's (its token key) may go into it.
    require(current.instance == m_state.instance, CKR_DEVICE_REMOVED);
    takeState(std::move(current));
}

unsigned long Token::newRecordIterations() {
    m_state.kdfIterations = std::max(m_state.kdfIterations, TokenState::kdfIterationsFromSetting());
    return m_state.kdfIterations;
}

void Token::saveState() {
    try {
        m_state.save(m_folder);
    } catch (const std::exception& e) {
        throw CkError(storageFailureRv(e), e.what());
    }
}

void Token::refresh() {
    // The slot store tells a replaced token by its instance id, so the id read here is not kept
    // (and a writer of this object finds the token replaced).
    TokenState current = readState();
    current.instance = m_state.instance;
    takeState(std::move(current));
    m_objects.refresh();
}

void Token::record(const std::string& event) {
    // Another process may append at the same moment: the read-modify-write of the journal runs
    // under the folder lock, as every other writer of the token's files does.
    const FolderLock lock = lockFolder();
    require(readState().instance == m_state.instance, CKR_DEVICE_REMOVED);
    m_journal.record(event);
}

CK_RV Token::checkPinLength(CK_USER_TYPE user, const Pin& pin) const {
    const CK_ULONG min = user == CKU_SO ? m_state.minSoPinLen : m_state.minUserPinLen;
    return (pin.size() < min || pin.size() > kMaxPinLen) ? CKR_PIN_LEN_RANGE : CKR_OK;
}

CK_RV Token::verifySoPin(const Pin& pin, const char* refusal) {
    const CK_RV lenRv = checkPinLength(CKU_SO, pin);
    if (lenRv != CKR_OK) {
        return lenRv;
    }
    sealing::Key unused;
    const CK_RV rv = verifyPin(m_state.so, pin, unused);
    if (rv == CKR_PIN_INCORRECT) {
        m_journal.record(refusal);
    }
    return rv;
}

CK_RV Token::verifyPin(PinRecord& record, const Pin& pin, sealing::Key& tokenKey, bool* renew) {
    std::optional<nlohmann::json>& owed =
        &record == &m_state.so ? m_soReturnOwed : m_userReturnOwed;
    if (owed && *owed == record.toJson()) {
        record.resetCounter();  // the last try counted was a right PIN
    } else {
        owed.reset();  // the file changed since: whatever it shows stands
    }
    if (record.locked()) {
        return CKR_PIN_LOCKED;
    }
    record.countFailure();
    saveState();  // no stored try, no check
    owed.reset();
    if (!record.open(pin, tokenKey, renew)) {
        return CKR_PIN_INCORRECT;
    }
    // A right PIN is taken only once its try is given back in the file: going on with the try
    // spent would cost a try at each use of a failing disk, until the PIN locked without a word.
    // One more write gets past a passing fault; else the call fails as for a try that cannot be
    // counted, and the try stays counted until a login that can store its return.
    const PinRecord counted = record;
    record.resetCounter();
    try {
        saveState();
    } catch (const CkError&) {
        try {
            saveState();
        } catch (const CkError&) {
            record = counted;
            owed = counted.toJson();
            throw;
        }
    }
    return CKR_OK;
}

void Token::completeNewForm(CK_USER_TYPE user, const Pin& pin, sealing::Key& tokenKey, bool renew) {
    PinRecord& inHand = user == CKU_SO ? m_state.so : m_state.user;
    if (m_state.isEarlierForm()) {
        // The PBKDF2 values that the earlier records kept are the keys their PINs make: the token
        // key is sealed under the other PIN's without asking for it, and under the PIN in hand
        // afresh.
        tokenKey = sealing::newKey();
        m_state.kdfIterations =
            TokenState::kdfIterationsFromSetting();  // never the file's: the earlier form had none
        const unsigned long iterations = m_state.kdfIterations;
        // Checked before the switch: a key that can never be sealed is left out, not listed.
        m_state.clearKeysLeft =
            clear_key_list::seal(tokenKey, m_objects.sealableClearKeyFiles(tokenKey));
        m_state.so.adoptTokenKey(tokenKey);
        m_state.user.adoptTokenKey(tokenKey);
        inHand = PinRecord::make(pin, tokenKey, inHand.maxRetries(), iterations);
        saveState();
        m_journal.record("token re-stored with its keys sealed");
    } else if (renew) {
        inHand = PinRecord::make(pin, tokenKey, inHand.maxRetries(), newRecordIterations());
        saveState();
    }
    if (m_state.clearKeysLeft.empty()) {
        return;
    }
    clear_key_list::List listed;
    clear_key_list::List left;
    if (clear_key_list::open(tokenKey, m_state.clearKeysLeft, listed)) {
        const bool wasOpen = m_keyHolder == CKU_USER;
        m_objects.acceptClearKeys(false, std::move(listed));
        m_objects.open(tokenKey);
        // A key that cannot be written now stays listed, and in use as it is: the rest of the
        // token works, and a later login tries again.
        left = m_objects.sealClearKeys();
        if (!wasOpen) {
            m_objects.close();
        }
    }
    m_state.clearKeysLeft = left.empty() ? Bytes() : clear_key_list::seal(tokenKey, left);
    m_clearKeysInUse = std::move(left);
    m_objects.acceptClearKeys(false, m_clearKeysInUse);
    saveState();
}

void Token::takeKey(CK_USER_TYPE user, sealing::Key tokenKey) {
    m_key = std::move(tokenKey);
    m_keyHolder = user;
    if (user == CKU_USER) {
        m_objects.open(m_key);
    } else {
        m_objects.close();
    }
}

void Token::logout() {
    tv::wipe(m_key);
    m_keyHolder = ~static_cast<CK_USER_TYPE>(0);
    m_objects.close();
    m_clearKeysInUse.clear();
    m_objects.acceptClearKeys(m_state.isEarlierForm());
}

CK_RV Token::login(CK_USER_TYPE user, const Pin& pin) {
    const FolderLock lock = lockFolder();
    reloadState();
    PinRecord& rec = user == CKU_SO ? m_state.so : m_state.user;
    const char* who = user == CKU_SO ? "so" : "user";
    if (!rec.isSet()) {
        return user == CKU_SO ? CKR_PIN_INCORRECT : CKR_USER_PIN_NOT_INITIALIZED;
    }
    const CK_RV lenRv = checkPinLength(user, pin);
    if (lenRv != CKR_OK) {
        return lenRv;  // can never be right, so not a try
    }
    sealing::Key key;
    bool renew = false;
    const CK_RV rv = verifyPin(rec, pin, key, &renew);
    if (rv == CKR_PIN_LOCKED) {
        m_journal.record(std::string("login ") + who + " refused: PIN locked");
        return rv;
    }
    if (rv != CKR_OK) {
        m_journal.record(std::string("login ") + who + " failed, retries left " +
                         std::to_string(rec.retriesLeft()));
        return rv;
    }
    completeNewForm(user, pin, key, renew);
    takeKey(user, std::move(key));
    m_journal.record(std::string("login ") + who);
    return CKR_OK;
}

CK_RV Token::setPin(CK_USER_TYPE user, const Pin& oldPin, const Pin& newPin) {
    const FolderLock lock = lockFolder();
    reloadState();
    PinRecord& rec = user == CKU_SO ? m_state.so : m_state.user;
    const char* who = user == CKU_SO ? "so" : "user";
    if (user == CKU_USER && m_state.pinChangePolicy == TV_PIN_CHANGE_ADMIN_ONLY) {
        return CKR_ACTION_PROHIBITED;
    }
    if (!rec.isSet()) {
        return user == CKU_SO ? CKR_PIN_INCORRECT : CKR_USER_PIN_NOT_INITIALIZED;
    }
    const CK_RV oldLenRv = checkPinLength(user, oldPin);
    const CK_RV newLenRv = checkPinLength(user, newPin);
    if (oldLenRv != CKR_OK || newLenRv != CKR_OK) {
        return CKR_PIN_LEN_RANGE;
    }
    sealing::Key key;
    bool renew = false;
    const CK_RV rv = verifyPin(rec, oldPin, key, &renew);
    if (rv != CKR_OK) {
        if (rv == CKR_PIN_INCORRECT) {
            m_journal.record(std::string("change pin ") + who + " failed");
        }
        return rv;
    }
    completeNewForm(user, oldPin, key, renew);
    sealing::Key unused;
    if (rec.open(newPin, unused)) {
        return CKR_TV_PIN_IN_HISTORY;
    }
    rec = PinRecord::make(newPin, key, rec.maxRetries(), newRecordIterations());
    (user == CKU_SO ? m_state.soPinChanged : m_state.userPinChanged) = true;
    saveState();
    m_journal.record(std::string("change pin ") + who);
    return CKR_OK;
}

CK_RV Token::initUserPin(const Pin& newPin) {
    const FolderLock lock = lockFolder();
    reloadState();
    if (m_state.pinChangePolicy == TV_PIN_CHANGE_USER_ONLY && m_state.user.isSet()) {
        return CKR_ACTION_PROHIBITED;
    }
    const CK_RV lenRv = checkPinLength(CKU_USER, newPin);
    if (lenRv != CKR_OK) {
        return lenRv;
    }
    // The SO's login opened the token key: the new PIN opens the same one.
    require(m_keyHolder == CKU_SO && !m_key.empty(), CKR_USER_NOT_LOGGED_IN);
    const CK_ULONG max = m_state.user.isSet() ? m_state.user.maxRetries() : m_state.so.maxRetries();
    m_state.user = PinRecord::make(newPin, m_key, max, newRecordIterations());
    m_state.userPinChanged = false;
    saveState();
    m_journal.record("init user pin");
    return CKR_OK;
}

CK_RV Token::initToken(const Pin& soPin, const std::string& label) {
    const FolderLock lock = lockFolder();
    reloadState();
    const CK_RV lenRv = checkPinLength(CKU_SO, soPin);
    if (lenRv != CKR_OK) {
        return lenRv;
    }
    CK_ULONG soRetries = 10;
    if (m_state.so.isSet()) {
        const CK_RV rv = verifySoPin(soPin, "init token refused: wrong so pin");
        if (rv != CKR_OK) {
            return rv;
        }
        soRetries = m_state.so.maxRetries();
    }
    // A new token key: nothing sealed under the old one is left.
    const sealing::Key key = sealing::newKey();
    const unsigned long iterations = newRecordIterations();
    TokenState next = m_state;
    next.so = PinRecord::make(soPin, key, soRetries, iterations);
    next.user = PinRecord();
    next.clearKeysLeft.clear();
    next.label = label;
    next.initialized = true;
    next.userPinChanged = false;
    next.instance = newInstanceId();
    replaceContent(next, false);
    return CKR_OK;
}

CK_RV Token::format(const Pin& adminPin, const TV_FORMAT_PARAMS& p) {
    std::string label;
    if (p.pLabel != nullptr) {
        try {
            label = tokenLabel(std::string(reinterpret_cast<const char*>(p.pLabel), p.ulLabelLen));
        } catch (const std::invalid_argument&) {
            return CKR_ARGUMENTS_BAD;
        }
    }
    const FolderLock lock = lockFolder();
    reloadState();
    if (p.ulPinChangePolicy < TV_PIN_CHANGE_ADMIN_ONLY ||
        p.ulPinChangePolicy > TV_PIN_CHANGE_USER_ONLY || p.ulMaxAdminPinRetries == 0 ||
        p.ulMaxUserPinRetries == 0 || p.ulMaxAdminPinRetries > 255 || p.ulMaxUserPinRetries > 255 ||
        p.ulMinAdminPinLen == 0 || p.ulMinUserPinLen == 0 || p.ulMinAdminPinLen > kMaxPinLen ||
        p.ulMinUserPinLen > kMaxPinLen) {
        return CKR_ARGUMENTS_BAD;
    }
    const Pin newSo =
        p.pAdminPin != nullptr ? Pin(p.pAdminPin, p.pAdminPin + p.ulAdminPinLen) : adminPin;
    const Pin newUser(p.pUserPin, p.pUserPin + p.ulUserPinLen);
    if (newSo.size() < p.ulMinAdminPinLen || newSo.size() > kMaxPinLen ||
        newUser.size() < p.ulMinUserPinLen || newUser.size() > kMaxPinLen) {
        return CKR_PIN_LEN_RANGE;
    }
    if (m_state.so.isSet()) {
        const CK_RV rv = verifySoPin(adminPin, "format refused: wrong so pin");
        if (rv != CKR_OK) {
            return rv;
        }
    }
    const sealing::Key key = sealing::newKey();
    const unsigned long iterations = newRecordIterations();
    TokenState next = m_state;
    next.so = PinRecord::make(newSo, key, p.ulMaxAdminPinRetries, iterations);
    next.user = PinRecord::make(newUser, key, p.ulMaxUserPinRetries, iterations);
    next.clearKeysLeft.clear();
    next.pinChangePolicy = p.ulPinChangePolicy;
    next.minSoPinLen = p.ulMinAdminPinLen;
    next.minUserPinLen = p.ulMinUserPinLen;
    next.soPinChanged = false;
    next.userPinChanged = false;
    next.initialized = true;
    next.instance = newInstanceId();
    if (p.pLabel != nullptr) {
        next.label = label;
    }
    replaceContent(next, true);
    return CKR_OK;
}

void Token::replaceContent(const TokenState& next, bool clearJournal) {
    ensureHardwareFeature();  // it stays with the new token
    const std::string marker = m_folder + "/" + kReplacingMarker;
    const std::string text =
        nlohmann::json{{"instance", next.instance}, {"clearJournal", clearJournal}}.dump();
    try {
        writeFileAtomic(marker, Bytes(text.begin(), text.end()));
    } catch (const std::exception& e) {
        throw CkError(storageFailureRv(e), e.what());
    }
    const TokenState previous = m_state;
    m_state = next;
    try {
        saveState();  // the switch: from here the token is the new one
    } catch (...) {
        m_state = previous;
        unlink(marker.c_str());
        throw;
    }
    m_objects.belongTo(m_state.instance);
    logout();
    removeOldContent(clearJournal);
    unlink(marker.c_str());
}

void Token::removeOldContent(bool clearJournal) {
    if (clearJournal) {
        m_journal.clear();
    }
    m_journal.record(clearJournal ? "format" : "init token");
    m_objects.removeAllTokenObjects();
}

void Token::finishReplacedContent() {
    const std::string marker = m_folder + "/" + kReplacingMarker;
    if (!fileExists(marker)) {
        return;
    }
    std::string instance;
    bool clearJournal = false;
    try {
        const Bytes file = readFile(marker, 4096);
        const nlohmann::json j = tv::parseJson(std::string(file.begin(), file.end()));
        instance = json_fields::text(j, "", "instance");
        clearJournal = json_fields::flag(j, "", "clearJournal");
    } catch (const std::exception& e) {
        warn("removed damaged marker " + marker + ": " + tokenFileReason(e));
    }
    // Killed after the switch: the old token's objects go now. Killed before it: the token
    // stayed the old one.
    if (!instance.empty() && TokenState::load(m_folder).instance == instance) {
        removeOldContent(clearJournal);
    }
    unlink(marker.c_str());
}

CK_RV Token::unblockUserPin() {
    const FolderLock lock = lockFolder();
    reloadState();
    if (!m_state.user.isSet()) {
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    m_state.user.resetCounter();
    saveState();
    m_journal.record("unblock user pin");
    return CKR_OK;
}

CK_RV Token::selectProfiles(const std::vector<CK_ULONG>& values) {
    const FolderLock lock = lockFolder();
    reloadState();
    m_state.selectedProfiles = values;
    saveState();
    return CKR_OK;
}

void Token::fillTokenInfo(CK_TOKEN_INFO& info) const {
    std::memset(&info, 0, sizeof info);
    // The texts of the token file as they are, unless another program wrote control characters or
    // bytes that are not UTF-8 into them.
    padCopy(info.label, sizeof info.label, tokenInfoText(m_state.label, sizeof info.label));
    padCopy(info.manufacturerID, sizeof info.manufacturerID, TV_MANUFACTURER_ID);
    padCopy(info.model, sizeof info.model, tokenInfoText(m_state.model, sizeof info.model));
    padCopy(info.serialNumber, sizeof info.serialNumber,
            tokenInfoText(m_state.serial, sizeof info.serialNumber));
    info.flags = CKF_RNG | CKF_LOGIN_REQUIRED;
    if (m_state.initialized) {
        info.flags |= CKF_TOKEN_INITIALIZED;
    }
    if (m_state.user.isSet()) {
        info.flags |= CKF_USER_PIN_INITIALIZED;
    }
    info.flags |=
        pinFlags(m_state.user, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED);
    info.flags |=
        pinFlags(m_state.so, CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED);
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulSessionCount = CK_UNAVAILABLE_INFORMATION;
    info.ulRwSessionCount = CK_UNAVAILABLE_INFORMATION;
    info.ulMaxPinLen = kMaxPinLen;
    info.ulMinPinLen = std::min(m_state.minUserPinLen, m_state.minSoPinLen);
    const size_t used = std::min<size_t>(m_objects.storedBytes(), kTotalMemory);
    info.ulTotalPublicMemory = kTotalMemory;
    info.ulFreePublicMemory = kTotalMemory - used;
    info.ulTotalPrivateMemory = kTotalMemory;
    info.ulFreePrivateMemory = kTotalMemory - used;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    std::memset(info.utcTime, ' ', sizeof info.utcTime);
}

void Token::fillExtendedInfo(TV_TOKEN_INFO_EXTENDED& info) const {
    const CK_ULONG size = info.ulSizeofThis;
    std::memset(&info, 0, sizeof info);
    info.ulSizeofThis = size;
    info.ulTokenType = TV_TOKEN_TYPE_ONYX;
    info.ulFirmwareRevision = 32;
    CK_ULONG flags = TV_TOKEN_FLAGS_JOURNAL;
    if (m_state.pinChangePolicy != TV_PIN_CHANGE_USER_ONLY) {
        flags |= TV_TOKEN_FLAGS_ADMIN_CHANGE_USER_PIN;
    }
    if (m_state.pinChangePolicy != TV_PIN_CHANGE_ADMIN_ONLY) {
        flags |= TV_TOKEN_FLAGS_USER_CHANGE_USER_PIN;
    }
    if (m_state.soPinChanged) {
        flags |= TV_TOKEN_FLAGS_ADMIN_PIN_NOT_DEFAULT;
    }
    if (m_state.userPinChanged) {
        flags |= TV_TOKEN_FLAGS_USER_PIN_NOT_DEFAULT;
    }
    info.ulFlags = flags;
    info.ulMaxAdminPinRetries = m_state.so.maxRetries();
    info.ulAdminPinRetriesLeft = m_state.so.retriesLeft();
    info.ulMaxUserPinRetries = m_state.user.maxRetries();
    info.ulUserPinRetriesLeft = m_state.user.retriesLeft();
    info.ulTotalMemory = kTotalMemory;
    info.ulFreeMemory = kTotalMemory - std::min<size_t>(m_objects.storedBytes(), kTotalMemory);
}

void Token::ensureHardwareFeature() {
    m_objects.refresh();
    for (const CK_OBJECT_HANDLE h : m_objects.handles()) {
        if (object_rules::isHardwareFeature(*m_objects.find(h))) {
            return;
        }
    }
    m_objects.add(hardwareFeatureObject(), 0);
}

void Token::create(const std::string& folder, const std::string& label, const Pin& soPin,
                   const Pin* userPin, CK_ULONG maxRetries) {
    TokenState s;
    s.kdfIterations = TokenState::kdfIterationsFromSetting();  // a bad setting makes nothing
    makePrivateDirs(folder + "/objects");
    s.instance = newInstanceId();
    s.label = label;
    s.serial = newSerial();
    s.model = TV_MODEL_ONYX;
    s.initialized = true;
    const sealing::Key key = sealing::newKey();
    s.so = PinRecord::make(soPin, key, maxRetries, s.kdfIterations);
    if (userPin != nullptr) {
        s.user = PinRecord::make(*userPin, key, maxRetries, s.kdfIterations);
    }
    s.profiles = {1};
    s.save(folder);
    Token t(folder);
    t.ensureHardwareFeature();
    t.record("created");
}

}  // namespace softtoken
