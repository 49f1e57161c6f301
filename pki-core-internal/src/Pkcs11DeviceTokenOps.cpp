// Pkcs11Device: operations the token computes or keeps itself: digests, random bytes, the
// journal and formatting.
#include "Pkcs11Device.h"

#include <boost/throw_exception.hpp>

#include <mutex>

#include "CryptoBase.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "PinCacheBase.h"
#include "err.h"
#include "tv/pkcs11_answers.h"

namespace {

// The maker's factory PINs, which a format with empty PINs leaves on the token.
constexpr char kDefaultAdminPin[] = "29071584";
constexpr char kDefaultUserPin[] = "40519263";

size_t digestLength(Pkcs11DeviceBase::HashAlgorithm algorithm) {
    switch (algorithm) {
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_94:
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256:
        case Pkcs11DeviceBase::HASH_TYPE_SHA256:
            return 32;
        case Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512:
        case Pkcs11DeviceBase::HASH_TYPE_SHA512:
            return 64;
        case Pkcs11DeviceBase::HASH_TYPE_MD5:
            return 16;
        case Pkcs11DeviceBase::HASH_TYPE_SHA1:
            return 20;
        case Pkcs11DeviceBase::HASH_TYPE_SHA384:
            return 48;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

}  // namespace

std::vector<unsigned char> Pkcs11Device::digest(const unsigned char* data, size_t size,
                                                HashAlgorithm algorithm, bool hardwareHash) {
    std::vector<unsigned char> result(digestLength(algorithm), 0);
    if (libp11()->PKCS11_digest_init(token(), algorithm, hardwareHash ? 0 : 1) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    if (libp11()->PKCS11_digest_update(token(), data, size) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    size_t length = result.size();
    if (libp11()->PKCS11_digest_final(token(), result.data(), &length) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    // The token's own length: a shorter digest must not come back padded with zeros.
    if (length < result.size()) {
        result.resize(length);
    }
    return result;
}

std::vector<unsigned char> Pkcs11Device::getRandom(unsigned long count) {
    requireSession();
    std::vector<unsigned char> bytes(count, 0);
    if (libp11()->PKCS11_generate_random(m_slot, bytes.data(),
                                         static_cast<unsigned int>(bytes.size())) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    return bytes;
}

std::vector<unsigned char> Pkcs11Device::journal() {
    checkToken();  // read by slot, not through the session
    size_t size = 0;
    if (libp11()->PKCS11_get_journal(m_slot, nullptr, &size) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    std::vector<unsigned char> bytes(size, 0);
    const size_t room = size;
    if (libp11()->PKCS11_get_journal(m_slot, size == 0 ? nullptr : bytes.data(), &size) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // A journal that grew since its size was asked was not written here (after an empty one the
    // second call only asked the size again): it is not handed on padded with zeros.
    const CK_RV fits = tv::p11::checkAnswered(size, room);
    if (fits != CKR_OK) {
        ERR_libp11_error_func("Pkcs11Device::journal", pkcs11_ckr_to_reason(fits), __FILE__,
                              __LINE__);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    bytes.resize(size);
    // The slot held this device's token all along only when it still holds it now.
    checkToken();
    return bytes;
}

void Pkcs11Device::format(tv::SecureString adminPin, tv::SecureString newUserPin,
                          const std::string& label) {
    if (adminPin.empty()) {
        adminPin = kDefaultAdminPin;
    }
    if (newUserPin.empty()) {
        newUserPin = kDefaultUserPin;
    }
    // A new user PIN, as by changePin: the cache's entry follows it under the cache's hold.
    const std::lock_guard<PinCacheBase> hold(*m_crypto->pinCache());
    requireWritableCache();
    // Formatted by slot, not through the session: the slot is asked which token it holds right
    // before (only the cache's record of the change comes between). The module binds a format to
    // no session, so only a token swapped in at the very calls of the format (closing the slot's
    // sessions, the format) could still be reached.
    checkToken();
    const PinChangeRecord change = announcePinChange(true);
    if (libp11()->PKCS11_format_token(m_slot, adminPin.data(), adminPin.size(), newUserPin.data(),
                                      newUserPin.size(), label.data(), label.size()) != 0) {
        // Refused (a wrong administrator PIN, say), the format still closed the device's session:
        // the device goes on with a new one on its own token, or is stale.
        const OpensslException failure;
        if (isRefusedChange(failure)) {
            withdrawPinChange(change);
        }
        reopenSession();
        BOOST_THROW_EXCEPTION(failure);
    }
    // The library closed every session of the slot: the device holds none and no login until
    // the listing that follows makes it again, and the PIN it kept is no longer the token's.
    m_login = Login::out;
    m_stale = true;
    m_pin.wipe();
    followPinChange(change, newUserPin);
}
