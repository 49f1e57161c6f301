// QuorvexCore: the operation frame (lookup with this core's login marks, login check) and the
// device, PIN and token operations.
#include "QuorvexCore.h"

#include <boost/throw_exception.hpp>

#include <iomanip>
#include <sstream>

#include "CryptoBase.h"
#include "Exception.h"
#include "PrivateKeyBase.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// Error codes of OpensslException that savePin treats as the token refusing the PIN.
constexpr int kPinIncorrect = 17;
constexpr int kPinLocked = 18;

// The token's serial text read as a hexadecimal number and written in decimal, at least ten
// digits wide.
std::string decimalSerial(const std::string& serial) {
    // Example: serial "1A2B" reads as 6699 and is written "0000006699". Text that is not
    // hexadecimal leaves value at 0, giving ten zeros. A value longer than ten digits is written
    // in full.
    std::istringstream in(serial);
    unsigned long long value = 0;
    in >> std::hex >> value;
    std::ostringstream out;
    out << std::setw(10) << std::setfill('0') << std::dec << value;
    return out.str();
}

}  // namespace

QuorvexCore::QuorvexCore(CryptoBase* crypto) : m_crypto(crypto) {}

Pkcs11DeviceBase* QuorvexCore::getDevice(unsigned long id) {
    // m_loggedIn maps a slot id to the serial of the token this core logged in there. That serial,
    // or an empty one when there is no mark, goes to CryptoBase::device. Every caller in this file
    // takes the crypto lock before calling this.
    const auto mark = m_loggedIn.find(id);
    const std::string serial = mark != m_loggedIn.end() ? mark->second : std::string();
    Pkcs11DeviceBase* device = nullptr;
    try {
        device = m_crypto->device(id, serial);
    } catch (const InvalidSessionException&) {
        // Both failures end this core's login on the slot, so the mark is dropped before the
        // exception goes on to the caller.
        m_loggedIn.erase(id);
        throw;
    } catch (const PinChangedException&) {
        m_loggedIn.erase(id);
        throw;
    }
    // A mark belongs to its token: it ends when the slot holds another.
    if (!serial.empty() && device->serialNumber() != serial) {
        m_loggedIn.erase(id);
    }
    return device;
}

Pkcs11DeviceBase* QuorvexCore::getDeviceForOwnPin(unsigned long id) {
    try {
        // The first call dropped the mark when it threw, so the retry looks the slot up without
        // one. A second PinChangedException reaches the caller.
        return getDevice(id);
    } catch (const PinChangedException&) {
        // The login this core kept ended with a PIN changed elsewhere, and its mark with it;
        // the PIN the page gives now is the token's to judge.
        return getDevice(id);
    }
}

void QuorvexCore::checkLoggedState(const Pkcs11DeviceBase* device) const {
    if (!device->isLoggedIn()) {
        BOOST_THROW_EXCEPTION(NotLoggedInException());
    }
}

std::vector<unsigned long> QuorvexCore::enumerateDevices() {
    // Each operation here holds the crypto lock while it looks devices up, reads or changes marks
    // and calls the device.
    const Lock lock(*m_crypto);
    return m_crypto->enumerateDevices();
}

std::map<std::string, std::vector<unsigned long>> QuorvexCore::updateDevices() {
    const Lock lock(*m_crypto);
    return m_crypto->updateDevices();
}

template <>
int QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::DEVICE_TYPE, int>(unsigned long id) {
    const Lock lock(*m_crypto);
    // Each getDeviceInfo specialisation follows this pattern: lock, look the slot up (which may
    // drop a stale mark), then ask the device for one property.
    return getDevice(id)->deviceType();
}

template <>
bool QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::IS_LOGGED_IN, bool>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->isLoggedIn();
}

template <>
std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::LABEL, std::string>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->label();
}

template <>
std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::MODEL, std::string>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->model();
}

template <>
std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::SERIAL, std::string>(unsigned long id) {
    const Lock lock(*m_crypto);
    const Pkcs11DeviceBase* device = getDevice(id);
    device->checkToken();  // the record's serial is the listed token's
    return decimalSerial(device->serialNumber());
}

template <>
std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::READER, std::string>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->readerName();
}

template <>
int QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FORMATS, int>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->formats();
}

template <>
Pkcs11DeviceBase::Features
QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FEATURES, Pkcs11DeviceBase::Features>(
    unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->features();
}

template <>
unsigned long QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::SPEED, unsigned long>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->speed();
}

template <>
Pkcs11DeviceBase::Mechanisms
QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::MECHANISMS, Pkcs11DeviceBase::Mechanisms>(
    unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->mechanisms();
}

template <>
Pkcs11DeviceBase::Pins QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::PINS, Pkcs11DeviceBase::Pins>(
    unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->pins();
}

template <>
bool QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FKN_SUPPORTED, bool>(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->fkn();
}

template <>
unsigned long QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::FREE_MEMORY, unsigned long>(
    unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->freeMemory();
}

template <>
std::string QuorvexCore::getDeviceInfo<Pkcs11DeviceBase::VENDOR_MODEL_NAME, std::string>(
    unsigned long id) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    // The vendor model name is read only from tokens whose features report one; any other token
    // raises UnsupportedByTokenException.
    if (!device->features().vendorModelName) {
        BOOST_THROW_EXCEPTION(UnsupportedByTokenException());
    }
    return device->vendorModelName();
}

void QuorvexCore::login(unsigned long id, const std::string& pin) {
    const Lock lock(*m_crypto);
    // getDeviceForOwnPin lets a login pass over a stale mark, but a token that is already logged
    // in refuses a second login.
    Pkcs11DeviceBase* device = getDeviceForOwnPin(id);
    if (device->isLoggedIn()) {
        throw AlreadyLoggedInException();
    }
    device->login(pin);
    // The mark is recorded only after device->login returns, so a rejected PIN leaves the slot
    // unmarked. It holds the token's serial so getDevice can tell when the slot holds another
    // token.
    m_loggedIn[id] = device->serialNumber();
}

void QuorvexCore::logout(unsigned long id) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    if (!device->isLoggedIn()) {
        throw NotLoggedInException();
    }
    // The token itself is logged out by the next lookup that carries no mark.
    m_loggedIn.erase(id);
}

void QuorvexCore::changePin(unsigned long id, const std::string& oldPin,
                            const std::string& newPin) {
    const Lock lock(*m_crypto);
    // No login check is made here; the token judges the old PIN itself.
    getDeviceForOwnPin(id)->changePin(oldPin, newPin);
}

void QuorvexCore::initPin(unsigned long id, const std::string& adminPin,
                          const std::string& newUserPin) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDeviceForOwnPin(id);
    // Initialising or unblocking the user PIN with the admin PIN is refused while the user is
    // logged in on the token.
    if (device->isLoggedIn()) {
        throw AlreadyLoggedInException();
    }
    device->initPin(adminPin, newUserPin);
}

void QuorvexCore::unblockUserPin(unsigned long id, const std::string& adminPin) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDeviceForOwnPin(id);
    if (device->isLoggedIn()) {
        throw AlreadyLoggedInException();
    }
    device->unblockUserPin(adminPin);
}

void QuorvexCore::savePin(unsigned long id) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    // Saving needs a logged-in token, checked after the lookup that may already have ended a stale
    // login.
    checkLoggedState(device);
    try {
        device->savePin();
    } catch (const OpensslException& e) {
        // The token refused the page's PIN: the page's login ended with it.
        if (e.errorCode() == kPinIncorrect || e.errorCode() == kPinLocked) {
            m_loggedIn.erase(id);
        }
        throw;
    }
}

bool QuorvexCore::removePin(unsigned long id) {
    const Lock lock(*m_crypto);
    // The mark is dropped only when the device reports a PIN actually removed; false leaves the
    // login in place.
    const bool removed = getDevice(id)->removePin();
    if (removed) {
        m_loggedIn.erase(id);
    }
    return removed;
}

void QuorvexCore::formatToken(unsigned long id, const std::map<std::string, std::string>& options) {
    // A missing option becomes an empty SecureString. Both PINs are copied before the lock is
    // taken and then moved into format.
    const auto text = [&options](const char* name) {
        const auto entry = options.find(name);
        return entry != options.end() ? tv::SecureString(entry->second) : tv::SecureString();
    };
    tv::SecureString adminPin = text("adminPin");
    tv::SecureString newUserPin = text("newUserPin");

    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDeviceForOwnPin(id);
    const auto label = options.find("label");
    // Without a label option the token keeps its current label, read before formatting.
    const std::string newLabel = label != options.end() ? label->second : device->label();
    device->format(std::move(adminPin), std::move(newUserPin), newLabel);
    // Formatting closed the device's sessions and the token's record still holds the old label:
    // read the devices afresh so the next operation sees the formatted token.
    m_crypto->enumerateDevices();
}

Journal QuorvexCore::journal(unsigned long id, const std::string& keyId) {
    // The key id must be non-empty, the token logged in and the key not RSA. An empty journal is
    // returned with no signature.
    if (keyId.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    const int keyType = EVP_PKEY_get_id(key->getEvpPkey());
    if (keyType == EVP_PKEY_RSA) {
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    Journal result;
    result.journal = device->journal();
    if (result.journal.empty()) {
        return result;
    }
    Pkcs11DeviceBase::HashAlgorithm hash;
    // The hash follows the key type: GOST R 34.10-2001 keys use GOST R 34.11-94, and 2012 keys use
    // the 2012 hash of the same length. Any other key type is refused.
    switch (keyType) {
        case NID_id_GostR3410_2001:
            hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_94;
            break;
        case NID_id_GostR3410_2012_256:
            hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256;
            break;
        case NID_id_GostR3410_2012_512:
            hash = Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_512;
            break;
        default:
            BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException());
    }
    // The journal is hashed on the device and the digest is signed with the same key, so
    // result.signature covers result.journal exactly as returned.
    const Bytes digest = device->digest(result.journal.data(), result.journal.size(), hash, false);
    result.signature = signHash(key.get(), digest, hash);
    return result;
}
