// Pkcs11Device: the session, the login state machine (its table is in docs/pki-core.md), the
// kept and cached PIN, the administrator's PIN operations and the serial number.
#include "Pkcs11Device.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <exception>
#include <mutex>
#include <stdexcept>

#include "CryptoBase.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "Log.h"
#include "PinCacheBase.h"
#include "err.h"
#include "tv/hex.h"

namespace {

constexpr int kPinIncorrect = 17;
constexpr int kPinLocked = 18;
constexpr int kReasonPinLocked = 0xA4;    // CKR_PIN_LOCKED as the token library's reason
constexpr int kReasonPinLenRange = 0xA2;  // CKR_PIN_LEN_RANGE likewise
constexpr int kTokenInvalid = 24;         // the device's session went with its token

// What the listing's record says of its token; a record without a serial number is no device.
std::string recordText(const char* text) {
    return text != nullptr ? text : std::string();
}

PKCS11_token_st& listedRecord(PKCS11_slot_st* slot) {
    PKCS11_token_st* const record = slot->token;
    if (record == nullptr || record->serialNumber == nullptr || *record->serialNumber == '\0') {
        throw std::runtime_error("Wrong device serial number");
    }
    return *record;
}

// The PIN cache's entry, beside the token's PIN, for the mark of the token's last PIN change.
std::string pinStampId(const std::string& serial) {
    return serial + " PIN change";
}

// The stamp kept with a PIN that no stamp read from the cache vouches for: one the token never
// checked (its login was answered as one already in force), or one given while the cache could
// not be read. No PIN change leaves it, so that PIN is never tried unasked, by this device or by
// the next one it is carried over to.
constexpr char kUntrustedPinStamp[] = "unchecked";

bool isRejectedPin(const Exception& e) {
    return e.errorCode() == kPinIncorrect || e.errorCode() == kPinLocked;
}

// The exception's text and comment, for the log.
std::string describe(const Exception& e) {
    const std::string* comment = boost::get_error_info<tag_comment>(e);
    return std::string(e.what()) + (comment != nullptr ? " (" + *comment + ")" : "");
}

}  // namespace

Pkcs11Device::Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot,
                           boost::optional<tv::SecureString> pin, std::string pinStamp)
    : m_crypto(crypto), m_slot(slot), m_token{listedRecord(slot).serialNumber,
                                              recordText(slot->token->label),
                                              recordText(slot->token->model),
                                              slot->token->minPinLength,
                                              slot->token->maxPinLength,
                                              slot->token->protectedAuthenticationPath != 0} {
    if (libp11()->PKCS11_open_session(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    try {
        const std::string serial = serialNumber();
        PinCacheBase& cache = *m_crypto->pinCache();
        // Held across the try, so that no page changes the PIN between the entry's read and its
        // try: an entry is tried only while it is the token's PIN, unless it changed elsewhere.
        const std::lock_guard<PinCacheBase> hold(cache);
        m_cacheRevision = cache.revision();
        const boost::optional<tv::SecureString> cached = cachedPin(serial);
        if (cached && mayTryCachedPin()) {
            try {
                if (loginWithSavedPin(*cached)) {
                    m_login = Login::byCache;
                } else {
                    // A login already in force proves nothing of the entry: it stays, unchecked,
                    // and the device holds no login that the cache stands for.
                    FBLOG_WARN("Pkcs11Device",
                               "a login in force already: the cached PIN, "
                               "unchecked, is not taken");
                    m_login = Login::out;
                    m_pin.wipe();
                    m_pinStamp.clear();
                }
            } catch (const Exception& e) {
                // A refused entry is gone from the cache (loginUser): changed or locked
                // elsewhere, it can never log in again.
                if (!isRejectedPin(e)) {
                    throw;
                }
            }
        } else if (pin) {
            m_pin = *pin;
            m_pinStamp = std::move(pinStamp);
        }
    } catch (...) {
        // No destructor runs for a half-made device: its session must not stay open.
        libp11()->pkcs11_close_session(m_slot);
        ERR_clear_error();
        throw;
    }
}

Pkcs11Device::~Pkcs11Device() {
    if (m_closed) {
        return;
    }
    try {
        close();
    } catch (const std::exception&) {
        // The token is usually gone by now; a destructor has nobody to tell.
    }
}

void Pkcs11Device::close() {
    if (m_closed) {
        return;
    }
    m_closed = true;
    try {
        followPinCache();
    } catch (const std::exception&) {
        // The cache could not be read: the device keeps what it knew of it.
    }
    boost::optional<OpensslException> failure;
    if (m_login == Login::byPage) {
        if (libp11()->PKCS11_logout(m_slot) != 0) {
            failure.emplace();
        } else {
            m_login = Login::out;
        }
    }
    if (libp11()->pkcs11_close_session(m_slot) != 0 && !failure) {
        failure.emplace();
    }
    if (failure) {
        BOOST_THROW_EXCEPTION(*failure);
    }
}

// A wrong PIN given since the last right one (the token counts it) may have been a saved copy of
// this very PIN, tried by another process: no process may have recorded that refusal (a cache
// that cannot be written, a process that started while it could not be, a kept copy no cache
// knows of), and each would spend a try on its own copy. So no saved PIN, cached or kept, is
// tried until the next right PIN, whoever gives it, ends the token's count.
bool Pkcs11Device::wrongPinCounted() const {
    return tokenInfoEx().userPinCountLow != 0;
}

// A device is made whatever the token answers; its cached PIN is then left untried.
bool Pkcs11Device::mayTryCachedPin() const {
    try {
        return !wrongPinCounted();
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device", std::string("a cached PIN is not tried: ") + e.what());
        return false;
    }
}

// A saved PIN is one the token took before: refused, the PIN was changed outside the plug-ins.
// A new stamp tells every host that kept a copy of it, so none of them spends a try on its own.
// True when the token checked it (loginUser).
bool Pkcs11Device::loginWithSavedPin(const tv::SecureString& pin) {
    try {
        return loginUser(pin);
    } catch (const OpensslException& e) {
        if (e.errorCode() == kPinIncorrect) {
            stampPinChange();
        }
        throw;
    }
}

// A cache that cannot be read blocks no device: the device starts without a cached PIN, and the
// page's own PIN operations report the damage.
boost::optional<tv::SecureString> Pkcs11Device::cachedPin(const std::string& serial) const {
    try {
        return m_crypto->pinCache()->load(serial);
    } catch (const Exception& e) {
        FBLOG_WARN("Pkcs11Device", "no cached PIN looked up: " + describe(e));
        return boost::none;
    }
}

// The cache is shared by every browser process of the user, and a page of another process may
// have taken this token's PIN out of it: from then on the token is logged in only for the cores
// that logged in themselves. The revision spares a read of the cache while nobody wrote it.
void Pkcs11Device::followPinCache() {
    if (m_login != Login::byCache) {
        return;
    }
    std::string revision = m_crypto->pinCache()->revision();
    if (revision == m_cacheRevision) {
        return;
    }
    m_cacheRevision = std::move(revision);
    if (!cachedPin(serialNumber())) {
        m_login = Login::byPage;
    }
}

// Whoever keeps a PIN the token refused forgets it, so no page tries it again: this device's
// kept PIN, and the cache's entry (a PIN another page saved since stays).
void Pkcs11Device::forgetRefusedPin(const tv::SecureString& pin) {
    if (m_pin == pin) {
        m_pin.wipe();
    }
    m_crypto->pinCache()->forget(serialNumber(), pin);
}

// The token took pin (called inside the cache's hold, so no page changed the PIN since): an
// entry for it that holds another PIN can never log in again (the PIN was changed outside the
// plug-ins), and no page tries it from now on.
void Pkcs11Device::forgetOtherCachedPin(const tv::SecureString& pin) {
    const std::string serial = serialNumber();
    const boost::optional<tv::SecureString> cached = cachedPin(serial);
    if (cached && *cached != pin) {
        m_crypto->pinCache()->forget(serial, *cached);
    }
}

// Every host learns of a change through the new stamp, which goes into the cache before the
// token is asked (inside the cache's hold), together with the token's entry taken out for a new
// user PIN: whatever becomes of the call, or of this process (killed, its disk full), from then
// on no host tries a copy of the PIN it kept or cached from before. A call that fails costs the
// pages re-typing the PIN, never a try. A cache that cannot take both refuses the change before
// the token sees it (90); a cache that keeps nothing shares no record.
Pkcs11Device::PinChangeRecord Pkcs11Device::announcePinChange(bool newUserPin) {
    PinCacheBase& cache = *m_crypto->pinCache();
    PinChangeRecord record;
    if (!cache.keepsPins()) {
        return record;
    }
    record.stamp = newPinStamp();
    const std::string serial = serialNumber();
    const std::string stampId = pinStampId(serial);
    try {
        try {
            record.oldStamp = cache.load(stampId);
            record.oldStampRead = true;
        } catch (const Exception&) {
            // A file the save replaces: its stamp cannot be put back.
        }
        cache.save(stampId, tv::SecureString(record.stamp));
        if (newUserPin) {
            record.oldEntry = cache.load(serial);
            record.hadEntry = cache.remove(serial);
        }
    } catch (const Exception& e) {
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException() << tag_comment(
                                  "The PIN cache cannot record the change: " + describe(e)));
    }
    return record;
}

bool Pkcs11Device::isRefusedChange(const Exception& e) {
    constexpr int kPinLengthRange = 16;
    constexpr int kInappropriatePin = 168;
    constexpr int kPinInHistory = 169;
    const int code = e.errorCode();
    return isRejectedPin(e) || code == kPinLengthRange || code == kInappropriatePin ||
           code == kPinInHistory;
}

// The token refused the change outright, so its PIN is as it was (inside the cache's hold): the
// cache takes back its stamp and entry, so that no page re-types a PIN for a change that never
// was. Never throws: a record that stays costs re-typing only.
void Pkcs11Device::withdrawPinChange(const PinChangeRecord& record) {
    if (record.stamp.empty()) {
        return;
    }
    PinCacheBase& cache = *m_crypto->pinCache();
    const std::string serial = serialNumber();
    try {
        if (record.oldEntry) {
            cache.save(serial, *record.oldEntry);
        }
        if (record.oldStamp) {
            cache.save(pinStampId(serial), *record.oldStamp);
        } else if (record.oldStampRead) {
            cache.remove(pinStampId(serial));
        }
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device", std::string("a refused PIN change stays recorded: ") + e.what());
    }
}

// The token took the change (inside the cache's hold): the PIN the device keeps from now on is
// the one the new stamp stands for, and an entry taken out before the call takes newPin. True
// when the entry holds it. Never throws: the token's PIN has changed already, and an entry that
// cannot take it stays out, so no host tries the old one.
bool Pkcs11Device::followPinChange(const PinChangeRecord& record, const tv::SecureString& newPin) {
    m_pinStamp = record.stamp;
    if (!record.hadEntry) {
        return false;
    }
    PinCacheBase& cache = *m_crypto->pinCache();
    try {
        m_cacheRevision = cache.revision();
        cache.save(serialNumber(), newPin);
        return true;
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device",
                   std::string("the cache does not follow a PIN change: ") + e.what());
        return false;
    }
}

// A change of the token's PIN and of the cache's record of it (the entry, the stamp) is one
// step for every process: when the cache cannot take its part, the token is not asked either.
void Pkcs11Device::requireWritableCache() const {
    if (!m_crypto->pinCache()->writable()) {
        BOOST_THROW_EXCEPTION(CannotSavePinInCacheException()
                              << tag_comment("The PIN cache cannot be written"));
    }
}

const Libp11Wrapper* Pkcs11Device::libp11() const {
    return m_crypto->libp11();
}

PKCS11_token_st* Pkcs11Device::token() const {
    requireSession();
    PKCS11_token_st* const record = m_slot->token;
    if (record == nullptr || record->serialNumber == nullptr ||
        m_token.serial != record->serialNumber) {
        checkToken();
        BOOST_THROW_EXCEPTION(anotherToken());
    }
    return record;
}

void Pkcs11Device::requireSession() const {
    if (m_stale) {
        checkToken();
    }
}

OpensslException Pkcs11Device::sessionFailure() const {
    const OpensslException failure;
    if (failure.errorCode() == kTokenInvalid) {
        checkToken();
    }
    return failure;
}

void Pkcs11Device::reopenSession() {
    m_login = Login::out;
    m_stale = libp11()->PKCS11_open_session(m_slot) != 0;
    if (!m_stale) {
        try {
            checkToken();
            return;
        } catch (const std::exception&) {
            m_stale = true;
        }
    }
    // No session may stay open on another token: the library would use it for this device.
    libp11()->pkcs11_close_session(m_slot);
    ERR_clear_error();
}

// A PIN the token cannot take by the length range it advertises, and an empty one, is refused
// before the token sees it, with the error of the token's own refusal: a login with it could cost
// one of the token's tries. A token whose PIN is entered on the device is left to ask for it.
void Pkcs11Device::requirePinInRange(const std::string& pin) const {
    if (m_token.pinOnDevice) {
        return;
    }
    const unsigned long longest = m_token.maxPinLength;  // 0: the token names no limit
    if (pin.empty() || pin.size() < m_token.minPinLength ||
        (longest != 0 && pin.size() > longest)) {
        BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(ERR_libp11_lib(), 0, kReasonPinLenRange)));
    }
}

// The hosts of other pages keep PINs of their own, and the cache is the one thing they share: a
// PIN change through any page leaves a new random stamp there, so that a host can tell that the
// PIN it kept is no longer the token's without trying it. A host without a cache shares none
// (""). None when the cache cannot be read: nothing tells then whether the PIN changed.
boost::optional<std::string> Pkcs11Device::currentPinStamp() const {
    try {
        const boost::optional<tv::SecureString> stamp =
            m_crypto->pinCache()->load(pinStampId(serialNumber()));
        return stamp ? std::string(stamp->c_str()) : std::string();
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device", std::string("no PIN change stamp read: ") + e.what());
        return boost::none;
    }
}

std::string Pkcs11Device::newPinStamp() const {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) == 1) {
        return tv::hex::encode(random);
    }
    ERR_clear_error();
    return "after " + m_crypto->pinCache()->revision();  // changes with every write
}

// A kept PIN is tried unasked only while the cache shows the stamp it was given under. A token
// without a stamp gets one once it took a PIN, so that the PIN kept stands for a record of this
// very cache: when the cache is deleted or replaced (and with it the stamp of a later change),
// the stamp it shows is not that one, and the PIN is not tried. Where none can be written, the
// PIN kept goes with none, as the cache shows it. Never throws.
std::string Pkcs11Device::firstPinStamp() {
    PinCacheBase& cache = *m_crypto->pinCache();
    if (!cache.keepsPins()) {
        return std::string();
    }
    std::string stamp = newPinStamp();
    try {
        cache.save(pinStampId(serialNumber()), tv::SecureString(stamp));
        return stamp;
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device", std::string("no first PIN stamp left: ") + e.what());
        return std::string();
    }
}

// Never throws: the token refused a PIN that it took before, so it changed already.
void Pkcs11Device::stampPinChange() {
    m_pinStamp = newPinStamp();
    try {
        m_crypto->pinCache()->save(pinStampId(serialNumber()), tv::SecureString(m_pinStamp));
    } catch (const std::exception& e) {
        FBLOG_WARN("Pkcs11Device", std::string("no PIN change stamp left: ") + e.what());
    }
}

const std::string& Pkcs11Device::pinStamp() const {
    return m_pinStamp;
}

// The library logs a logged-in session out before it logs in again: whatever the outcome, the
// session's earlier login, by a page or through the cache, has ended. The stamp is read before
// the try, so a change after it shows as a stamp the kept PIN does not have (a token without
// one gets one, firstPinStamp). False when the module kept a login already in force (with a
// module whose login state every application shares, another one's) without checking the PIN:
// the session is logged in, but the PIN proves nothing, so it is never saved, tried unasked, or
// taken as the token's.
bool Pkcs11Device::loginUser(tv::SecureString pin) {
    requireSession();
    m_login = Login::out;
    const boost::optional<std::string> stamp = currentPinStamp();
    if (libp11()->PKCS11_login(m_slot, 0, pin.c_str()) != 0) {
        const OpensslException failure = sessionFailure();
        if (isRejectedPin(failure)) {
            forgetRefusedPin(pin);
        }
        BOOST_THROW_EXCEPTION(failure);
    }
    m_login = Login::byPage;
    const bool checked = libp11()->PKCS11_login_unchecked(m_slot) == 0;
    m_pin = std::move(pin);
    PinCacheBase& cache = *m_crypto->pinCache();
    // A host that could not open the user's cache would not see another host's change through it
    // (writable() is false only for such a cache when it keeps no PINs): its copy is never tried.
    const bool blindToChanges = !cache.keepsPins() && !cache.writable();
    if (!checked || !stamp || blindToChanges) {
        m_pinStamp = kUntrustedPinStamp;
    } else {
        m_pinStamp = stamp->empty() ? firstPinStamp() : *stamp;
    }
    return checked;
}

// Always the token's judgement, also while the PIN is cached: a login that only believed the
// cache would give a page a login of its own with a PIN it never had.
void Pkcs11Device::login(const std::string& pin) {
    checkToken();  // an empty slot is told as such (3), not as the session it ended (24)
    requirePinInRange(pin);
    const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    if (loginUser(tv::SecureString(pin))) {
        forgetOtherCachedPin(m_pin);
    }
}

void Pkcs11Device::logout() {
    if (m_login == Login::byCache) {
        return;
    }
    if (libp11()->PKCS11_logout(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    m_login = Login::out;
}

bool Pkcs11Device::isLoggedIn() const {
    if (m_login == Login::out) {
        return false;
    }
    if (libp11()->PKCS11_get_session_info(m_slot) == 0) {
        return true;
    }
    // The cached state goes with the session's login: it comes back only with a new login with
    // the cache's entry, when the device is made again.
    m_login = Login::out;
    const unsigned long error = ERR_peek_error();
    if (error == 0 || ERR_GET_LIB(error) != ERR_libp11_lib()) {
        BOOST_THROW_EXCEPTION(InvalidSessionException());
    }
    if (ERR_GET_REASON(error) == kReasonPinLocked) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return false;
}

void Pkcs11Device::updateState(bool loggedInMark) {
    followPinCache();
    if (m_login == Login::byPage && !loggedInMark) {
        logout();
    } else if (m_login == Login::out && loggedInMark && !m_pin.empty()) {
        // Held across the try, as for the cache's entry: one host's refusal is seen by the next.
        const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
        const boost::optional<std::string> stamp = currentPinStamp();
        if (!stamp || *stamp != m_pinStamp || wrongPinCounted()) {
            // Another page changed the PIN since the token took this one (or the token never
            // checked it, or the cache it was stamped in is gone), or a wrong PIN (perhaps
            // another host's copy of this one) was given since: not worth a try.
            m_pin.wipe();
            BOOST_THROW_EXCEPTION(PinChangedException());
        }
        try {
            loginWithSavedPin(m_pin);
        } catch (const OpensslException& e) {
            if (e.errorCode() == kPinIncorrect) {
                BOOST_THROW_EXCEPTION(PinChangedException());
            }
            throw;
        }
    }
}

// The cache's entry follows the change whichever page makes it, under the cache's hold: another
// page's device then logs in with the new PIN and never spends a try on the old one.
void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
    requirePinInRange(oldPin);
    requirePinInRange(newPin);
    const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    requireWritableCache();
    loginUser(tv::SecureString(oldPin));
    const PinChangeRecord record = announcePinChange(true);
    if (libp11()->PKCS11_change_pin(m_slot, oldPin.c_str(), newPin.c_str()) != 0) {
        const OpensslException failure = sessionFailure();
        if (isRefusedChange(failure)) {
            withdrawPinChange(record);
        }
        if (isRejectedPin(failure)) {
            // An old PIN that a login already in force let through unchecked: refused now, it is
            // forgotten as every refused PIN is, and the page's login ends with it.
            forgetRefusedPin(tv::SecureString(oldPin));
            m_login = Login::out;
        }
        BOOST_THROW_EXCEPTION(failure);
    }
    // The token took the new PIN, even when it was pulled at once: the page and the cache
    // follow, and the device's identity is its own, whatever the library read of the slot since.
    m_pin = tv::SecureString(newPin);
    m_login = followPinChange(record, m_pin) ? Login::byCache : Login::byPage;
}

void Pkcs11Device::initPin(const std::string& adminPin, const std::string& newUserPin) {
    requirePinInRange(adminPin);
    requirePinInRange(newUserPin);
    const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    requireWritableCache();
    PKCS11_token_st* const record = token();
    loginAdmin(adminPin);
    std::exception_ptr failure;
    try {
        const PinChangeRecord change = announcePinChange(true);
        if (libp11()->PKCS11_init_pin(record, newUserPin.c_str()) != 0) {
            const OpensslException refused = sessionFailure();
            if (isRefusedChange(refused)) {
                withdrawPinChange(change);
            }
            BOOST_THROW_EXCEPTION(refused);
        }
        // The token took the new PIN: the entry follows before the logout can fail. The PIN kept
        // from before is no longer the token's.
        m_pin.wipe();
        followPinChange(change, tv::SecureString(newUserPin));
    } catch (...) {
        failure = std::current_exception();
    }
    logoutAdmin(failure != nullptr);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// An unblock ends the token's count of wrong PINs without a right one, which alone kept the
// hosts from their saved copies of a PIN changed outside the plug-ins while the cache could not
// record a refusal: it leaves a new stamp, as a PIN change does, so no copy kept from before is
// tried unasked. The PIN stays as it was, and so does its entry.
void Pkcs11Device::unblockUserPin(const std::string& adminPin) {
    requirePinInRange(adminPin);
    const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    requireWritableCache();
    loginAdmin(adminPin);
    std::exception_ptr failure;
    try {
        const PinChangeRecord change = announcePinChange(false);
        if (libp11()->PKCS11_unblock_user_pin(m_slot) != 0) {
            const OpensslException refused = sessionFailure();
            if (isRefusedChange(refused)) {
                withdrawPinChange(change);
            }
            BOOST_THROW_EXCEPTION(refused);
        }
        m_pin.wipe();
    } catch (...) {
        failure = std::current_exception();
    }
    logoutAdmin(failure != nullptr);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void Pkcs11Device::loginAdmin(const std::string& adminPin) {
    requireSession();
    if (libp11()->PKCS11_login(m_slot, 1, adminPin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
}

// The administrator's login ends whatever the operation's outcome. When the operation failed, a
// failed logout is told; when the token did what the page asked, the page is told that, and a
// session still logged in as the administrator is logged out by the next login.
void Pkcs11Device::logoutAdmin(bool operationFailed) {
    if (libp11()->PKCS11_logout(m_slot) == 0) {
        return;
    }
    if (operationFailed) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    const OpensslException failure;
    FBLOG_WARN("Pkcs11Device", std::string("no administrator logout: ") + failure.what());
}

// Only a PIN the token takes at this moment goes into the cache, where every page would try it:
// the kept one is given to the token first, and a wrong one costs this page a try, as its own
// login would.
void Pkcs11Device::savePin() {
    if (m_pin.empty()) {
        BOOST_THROW_EXCEPTION(NotLoggedInException());
    }
    PinCacheBase& cache = *m_crypto->pinCache();
    const std::lock_guard<PinCacheBase> hold(cache);
    requireWritableCache();
    if (!loginUser(m_pin)) {
        BOOST_THROW_EXCEPTION(AlreadyLoggedInException()
                              << tag_comment("The token did not check the PIN to be saved"));
    }
    // Taken before the write: a change by another process after it is still seen.
    m_cacheRevision = cache.revision();
    cache.save(serialNumber(), m_pin);
    m_login = Login::byCache;
}

// The cache is keyed by serial number, and the slot may hold another token since the listing:
// its entry is not this device's to remove.
bool Pkcs11Device::removePin() {
    checkToken();
    const bool removed = m_crypto->pinCache()->remove(serialNumber());
    if (removed && m_login == Login::byCache) {
        m_login = Login::byPage;
    }
    return removed;
}

tv::SecureString Pkcs11Device::pin() const {
    return m_pin;
}

void Pkcs11Device::setPin(const tv::SecureString& pin) {
    m_pin = pin;
}

PKCS11_slot_st* Pkcs11Device::slot() const {
    return m_slot;
}

std::string Pkcs11Device::serialNumber() const {
    return m_token.serial;
}
