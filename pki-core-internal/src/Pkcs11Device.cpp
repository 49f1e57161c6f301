// Pkcs11Device: the session, the login state machine, the kept and cached PIN, the
// administrator's PIN operations and the serial number.
#include "Pkcs11Device.h"

#include <openssl/err.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <stdexcept>

#include "CryptoBase.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "Log.h"
#include "PinCacheBase.h"
#include "err.h"

namespace {

constexpr int kPinIncorrect = 17;
constexpr int kPinLocked = 18;
constexpr int kReasonPinLocked = 0xA4;    // CKR_PIN_LOCKED as the token library's reason
constexpr int kReasonPinLenRange = 0xA2;  // CKR_PIN_LEN_RANGE likewise

// A PIN the token cannot take by the length range it advertises, and an empty one, is refused
// before the token sees it, with the error of the token's own refusal: a login with it could cost
// one of the token's tries. A token whose PIN is entered on the device is left to ask for it.
void requirePinInRange(const PKCS11_token_st* token, const std::string& pin) {
    if (token->protectedAuthenticationPath != 0) {
        return;
    }
    const unsigned long longest = token->maxPinLength;  // 0: the token names no limit
    if (pin.empty() || pin.size() < token->minPinLength || (longest != 0 && pin.size() > longest)) {
        BOOST_THROW_EXCEPTION(OpensslException(ERR_PACK(ERR_libp11_lib(), 0, kReasonPinLenRange)));
    }
}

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
                           boost::optional<tv::SecureString> pin)
    : m_crypto(crypto), m_slot(slot) {
    if (libp11()->PKCS11_open_session(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    try {
        const std::string serial = serialNumber();
        m_cacheRevision = m_crypto->pinCache()->revision();
        const boost::optional<tv::SecureString> cached = cachedPin(serial);
        if (cached) {
            try {
                loginUser(*cached);
                m_pinCached = true;
            } catch (const Exception& e) {
                if (!isRejectedPin(e)) {
                    throw;
                }
                // Changed or locked elsewhere: the entry can never log in again.
                forgetCachedPin(serial);
                m_loggedIn = false;
                m_pin.wipe();
            }
        } else if (pin) {
            m_pin = *pin;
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
    if (m_loggedIn && !m_pinCached) {
        if (libp11()->PKCS11_logout(m_slot) != 0) {
            failure.emplace();
        } else {
            m_loggedIn = false;
        }
    }
    if (libp11()->pkcs11_close_session(m_slot) != 0 && !failure) {
        failure.emplace();
    }
    if (failure) {
        BOOST_THROW_EXCEPTION(*failure);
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
    if (!m_pinCached) {
        return;
    }
    std::string revision = m_crypto->pinCache()->revision();
    if (revision == m_cacheRevision) {
        return;
    }
    m_cacheRevision = std::move(revision);
    if (!cachedPin(serialNumber())) {
        m_pinCached = false;
    }
}

void Pkcs11Device::forgetCachedPin(const std::string& serial) const {
    try {
        m_crypto->pinCache()->remove(serial);
    } catch (const Exception& e) {
        FBLOG_WARN("Pkcs11Device", "a stale cached PIN is not forgotten: " + describe(e));
    }
}

const Libp11Wrapper* Pkcs11Device::libp11() const {
    return m_crypto->libp11();
}

PKCS11_token_st* Pkcs11Device::token() const {
    return m_slot->token;
}

void Pkcs11Device::loginUser(const tv::SecureString& pin) {
    m_loggedIn = false;
    if (libp11()->PKCS11_login(m_slot, 0, pin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    m_loggedIn = true;
    m_pin = pin;
}

void Pkcs11Device::login(const std::string& pin) {
    if (m_pinCached) {
        return;
    }
    requirePinInRange(token(), pin);
    loginUser(tv::SecureString(pin));
}

void Pkcs11Device::logout() {
    if (m_pinCached) {
        return;
    }
    if (libp11()->PKCS11_logout(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    m_loggedIn = false;
}

bool Pkcs11Device::isLoggedIn() const {
    if (!m_loggedIn) {
        return false;
    }
    if (libp11()->PKCS11_get_session_info(m_slot) == 0) {
        return m_loggedIn;
    }
    m_loggedIn = false;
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
    if (m_pinCached) {
        return;
    }
    if (m_loggedIn && !loggedInMark) {
        logout();
    } else if (!m_loggedIn && loggedInMark && !m_pin.empty()) {
        try {
            loginUser(tv::SecureString(m_pin));
        } catch (const OpensslException& e) {
            if (e.errorCode() == kPinIncorrect) {
                BOOST_THROW_EXCEPTION(PinChangedException());
            }
            throw;
        }
    }
}

void Pkcs11Device::changePin(const std::string& oldPin, const std::string& newPin) {
    requirePinInRange(token(), oldPin);
    requirePinInRange(token(), newPin);
    m_loggedIn = false;
    if (libp11()->PKCS11_login(m_slot, 0, oldPin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    m_loggedIn = true;
    if (libp11()->PKCS11_change_pin(m_slot, oldPin.c_str(), newPin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    m_pin = tv::SecureString(newPin);
    if (m_pinCached) {
        savePin();
    }
}

void Pkcs11Device::initPin(const std::string& adminPin, const std::string& newUserPin) {
    requirePinInRange(token(), adminPin);
    requirePinInRange(token(), newUserPin);
    if (libp11()->PKCS11_login(m_slot, 1, adminPin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    boost::optional<OpensslException> initFailure;
    if (libp11()->PKCS11_init_pin(token(), newUserPin.c_str()) != 0) {
        initFailure.emplace();
    }
    if (libp11()->PKCS11_logout(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    if (initFailure) {
        BOOST_THROW_EXCEPTION(*initFailure);
    }
}

void Pkcs11Device::unblockUserPin(const std::string& adminPin) {
    requirePinInRange(token(), adminPin);
    if (libp11()->PKCS11_login(m_slot, 1, adminPin.c_str()) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    boost::optional<OpensslException> unblockFailure;
    if (libp11()->PKCS11_unblock_user_pin(m_slot) != 0) {
        unblockFailure.emplace();
    }
    if (libp11()->PKCS11_logout(m_slot) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    if (unblockFailure) {
        BOOST_THROW_EXCEPTION(*unblockFailure);
    }
}

void Pkcs11Device::savePin() {
    // Taken before the write: a change by another process after it is still seen.
    m_cacheRevision = m_crypto->pinCache()->revision();
    m_crypto->pinCache()->save(serialNumber(), m_pin);
    m_pinCached = true;
}

bool Pkcs11Device::removePin() {
    const bool removed = m_crypto->pinCache()->remove(serialNumber());
    if (removed) {
        m_pinCached = false;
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
    const PKCS11_token_st* const record = token();
    if (record == nullptr || record->serialNumber == nullptr || *record->serialNumber == '\0') {
        throw std::runtime_error("Wrong device serial number");
    }
    return record->serialNumber;
}
