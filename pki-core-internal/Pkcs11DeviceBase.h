// Pkcs11DeviceBase: one connected token as the core's operations see it: login state and PINs,
// device information, certificates, key pairs, binary files and token-side operations, with the
// records and page enumerations that cross the core's boundary. Pkcs11Device implements it;
// the process context owns the devices and the core looks them up by slot id.
#pragma once

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BinaryFileInfo.h"
#include "PrivateKeyBase.h"
#include "tv/secure_bytes.h"

class CertificateBase;
struct PKCS11_slot_st;

class Pkcs11DeviceBase {
public:
    // The numbers are the page's HASH_TYPE_ constants; 48 is a value of its own, not a bit.
    enum HashAlgorithm : int {
        HASH_TYPE_GOST3411_94 = 1,
        HASH_TYPE_GOST3411_12_256 = 2,
        HASH_TYPE_GOST3411_12_512 = 4,
        HASH_TYPE_MD5 = 8,
        HASH_TYPE_SHA1 = 16,
        HASH_TYPE_SHA256 = 32,
        HASH_TYPE_SHA384 = 48,
        HASH_TYPE_SHA512 = 64,
    };
    enum CipherAlgorithm : int {
        CIPHER_ALGORITHM_AES128 = 4,
        CIPHER_ALGORITHM_AES192 = 8,
        CIPHER_ALGORITHM_AES256 = 16,
        CIPHER_ALGORITHM_GOST28147 = 32,
    };
    // Bits of one mask, so a device's supported set is tested with one AND. The RSA sizes are
    // what a key's algorithm reports; 8 is RSA of any size, as asked for.
    enum PublicKeyAlgorithm : int {
        PUBLIC_KEY_ALGORITHM_GOST3410_2001 = 1,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 = 2,
        PUBLIC_KEY_ALGORITHM_GOST3410_2012_512 = 4,
        PUBLIC_KEY_ALGORITHM_RSA = 8,
        PUBLIC_KEY_ALGORITHM_RSA_512 = 256,
        PUBLIC_KEY_ALGORITHM_RSA_768 = 512,
        PUBLIC_KEY_ALGORITHM_RSA_1024 = 1024,
        PUBLIC_KEY_ALGORITHM_RSA_1280 = 2048,
        PUBLIC_KEY_ALGORITHM_RSA_1536 = 4096,
        PUBLIC_KEY_ALGORITHM_RSA_1792 = 8192,
        PUBLIC_KEY_ALGORITHM_RSA_2048 = 16384,
        PUBLIC_KEY_ALGORITHM_RSA_4096 = 32768,
    };
    enum KeySpec : int { SIGN = 0, SIGN_AND_EXCHANGE = 1 };
    // The kinds of device information the core reports, one device call each.
    enum DeviceInfo : int {
        DEVICE_TYPE,
        IS_LOGGED_IN,
        LABEL,
        MODEL,
        SERIAL,
        READER,
        FORMATS,
        FEATURES,
        SPEED,
        MECHANISMS,
        PINS,
        FKN_SUPPORTED,
        FREE_MEMORY,
        VENDOR_MODEL_NAME,
    };

    struct Features {
        bool journal = false;
        bool sm = false;
        bool flashDrive = false;
        bool rtc = false;
        bool confirmation = false;
        bool externalAuth = false;
        bool customPin = false;
        uint32_t interfaces = 0;
        uint32_t bio = 0;
        uint32_t smType = 0;
        bool vendorModelName = false;
    };
    struct Pins {
        bool isPinCached = false;
        bool isPinDefault = false;
        bool isAdminPinDefault = false;
        bool canUserChangeUserPin = false;
        bool canAdminChangeUserPin = false;
        unsigned long retriesLeft = 0;
    };
    // Bit sets valued like the page's CIPHER_ALGORITHM_, HASH_TYPE_, PUBLIC_KEY_ALGORITHM_ and
    // PUBLIC_KEY_ALGORITHM_EXCHANGE_ constants.
    struct Mechanisms {
        uint32_t cipherSupported = 0;
        uint32_t cipherHardware = 0;
        uint32_t hashSupported = 0;
        uint32_t hashHardware = 0;
        uint32_t signSupported = 0;
        uint32_t signHardware = 0;
        uint32_t keyExchangeSupported = 0;
        uint32_t keyExchangeHardware = 0;
    };

    Pkcs11DeviceBase() = default;
    Pkcs11DeviceBase(const Pkcs11DeviceBase&) = delete;
    Pkcs11DeviceBase& operator=(const Pkcs11DeviceBase&) = delete;
    virtual ~Pkcs11DeviceBase() = default;

    // The token certificate with the handle; CertificateNotFoundException when there is none.
    virtual boost::shared_ptr<CertificateBase> certificate(const std::string& handle) const = 0;
    // Logs in with the old PIN and sets the new one, which the device then keeps.
    virtual void changePin(const std::string& oldPin, const std::string& newPin) = 0;
    virtual std::string createBinaryFile(const std::string& name,
                                         const std::vector<unsigned char>& contents,
                                         bool isPrivate) = 0;
    virtual void deleteBinaryFile(const std::string& name) = 0;
    virtual void deleteCertificate(const std::string& handle) = 0;
    virtual void deleteKeyPair(const std::string& keyId) = 0;
    // A digest computed on the token. hardwareHash (the page's "useHardwareHash") runs the GOST
    // digests without their parameter sets and refuses the others.
    virtual std::vector<unsigned char> digest(const unsigned char* data, size_t size,
                                              HashAlgorithm algorithm, bool hardwareHash) = 0;
    virtual std::set<BinaryFileInfo> enumerateBinaryFiles() const = 0;
    // Handles of the token's certificates of the category, sorted, each once.
    virtual std::vector<std::string> enumerateCertificates(unsigned long category) const = 0;
    // Ids of the private keys with an id (only those whose subject is the marker when it is not
    // empty), sorted, each once.
    virtual std::vector<std::string> enumerateKeys(const std::string& marker) const = 0;
    // The id text of the new key pair.
    virtual std::string generateKeyPair(const boost::optional<std::string>& paramSet,
                                        const std::string& marker,
                                        const std::vector<unsigned char>& id,
                                        PublicKeyAlgorithm algorithm, int signatureSize,
                                        const std::map<std::string, bool>& flags,
                                        const PrivateKeyBase::KeyUsagePeriod& period) = 0;
    // The user PIN kept in memory; empty when unknown.
    virtual tv::SecureString pin() const = 0;
    virtual std::vector<unsigned char> getRandom(unsigned long count) = 0;
    // Stores the certificate (its id and category settled against the token's keys); its handle.
    virtual std::string importCertificate(CertificateBase& certificate) = 0;
    virtual void initPin(const std::string& adminPin, const std::string& newUserPin) = 0;
    virtual bool isLoggedIn() const = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(
        const boost::shared_ptr<CertificateBase>& certificate) const = 0;
    virtual boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) const = 0;
    virtual std::string label() const = 0;
    virtual void login(const std::string& pin) = 0;
    virtual void logout() = 0;
    virtual std::string model() const = 0;
    virtual std::string vendorModelName() const = 0;
    virtual std::string readerName() const = 0;
    virtual std::vector<unsigned char> readBinaryFile(const std::string& name) const = 0;
    // Puts the kept PIN into the PIN cache; the device then stays logged in.
    virtual void savePin() = 0;
    virtual std::string serialNumber() const = 0;
    virtual void setPin(const tv::SecureString& pin) = 0;
    virtual PKCS11_slot_st* slot() const = 0;
    // True when the PIN cache held a PIN of this token.
    virtual bool removePin() = 0;
    virtual int deviceType() const = 0;
    virtual void unblockUserPin(const std::string& adminPin) = 0;
    // Reconciles the token's login with a core's mark (see Pkcs11Device).
    virtual void updateState(bool loggedInMark) = 0;
    virtual void format(tv::SecureString adminPin, tv::SecureString newUserPin,
                        const std::string& label) = 0;
    virtual std::vector<unsigned char> journal() = 0;
    virtual int formats() const = 0;
    virtual Mechanisms mechanisms() const = 0;
    virtual unsigned long speed() const = 0;
    virtual unsigned long freeMemory() const = 0;
    virtual Features features() const = 0;
    virtual Pins pins() const = 0;
    virtual bool fkn() const = 0;
    virtual bool isGostVkoSupported() const = 0;
    // Throws unless the slot still holds the token this device was made for: 24 when another
    // token is there (as the device's session, gone with its token, gives), 3 when none is. The
    // device's answers from its record, from what the token library keeps of the token's
    // certificates and files, and from the PIN cache check it; so do the operations that reach
    // the token by slot rather than through the session.
    virtual void checkToken() const = 0;
};
