// Pkcs11Device: the core's object for one connected token, made by the process context for each
// slot with a token. It keeps its own idea of the login (out, by a page's PIN, or through the
// user's PIN cache, which keeps it logged in for every page of the process), the user PIN in
// memory, and keeps the cache's entry in step with the token's PIN (docs/pki-core.md has the
// table). All token access goes through the context's Libp11Wrapper; every token failure is an
// OpensslException.
#pragma once

#include "Exception.h"
#include "Pkcs11DeviceBase.h"
#include "libp11.h"

class CryptoBase;
class Libp11Wrapper;

class Pkcs11Device final : public Pkcs11DeviceBase {
public:
    // Opens the slot's session and logs in with a cached PIN when there is one; without one it
    // keeps the given PIN (from before a re-enumeration, with its pinStamp) without logging in.
    Pkcs11Device(CryptoBase* crypto, PKCS11_slot_st* slot, boost::optional<tv::SecureString> pin,
                 std::string pinStamp = std::string());
    // Closes the device when close() was not called; failures are dropped.
    ~Pkcs11Device() override;

    // Logs out (unless the PIN is cached) and closes the session; OpensslException on failure.
    // Afterwards the device touches the token no more.
    void close();

    boost::shared_ptr<CertificateBase> certificate(const std::string& handle) const override;
    void changePin(const std::string& oldPin, const std::string& newPin) override;
    std::string createBinaryFile(const std::string& name,
                                 const std::vector<unsigned char>& contents,
                                 bool isPrivate) override;
    void deleteBinaryFile(const std::string& name) override;
    void deleteCertificate(const std::string& handle) override;
    void deleteKeyPair(const std::string& keyId) override;
    std::vector<unsigned char> digest(const unsigned char* data, size_t size,
                                      HashAlgorithm algorithm, bool hardwareHash) override;
    std::set<BinaryFileInfo> enumerateBinaryFiles() const override;
    std::vector<std::string> enumerateCertificates(unsigned long category) const override;
    std::vector<std::string> enumerateKeys(const std::string& marker) const override;
    std::string generateKeyPair(const boost::optional<std::string>& paramSet,
                                const std::string& marker, const std::vector<unsigned char>& id,
                                PublicKeyAlgorithm algorithm, int signatureSize,
                                const std::map<std::string, bool>& flags,
                                const PrivateKeyBase::KeyUsagePeriod& period) override;
    tv::SecureString pin() const override;
    std::vector<unsigned char> getRandom(unsigned long count) override;
    std::string importCertificate(CertificateBase& certificate) override;
    void initPin(const std::string& adminPin, const std::string& newUserPin) override;
    bool isLoggedIn() const override;
    boost::shared_ptr<PrivateKeyBase> key(
        const boost::shared_ptr<CertificateBase>& certificate) const override;
    boost::shared_ptr<PrivateKeyBase> key(const std::string& keyId) const override;
    std::string label() const override;
    void login(const std::string& pin) override;
    void logout() override;
    std::string model() const override;
    std::string vendorModelName() const override;
    std::string readerName() const override;
    std::vector<unsigned char> readBinaryFile(const std::string& name) const override;
    void savePin() override;
    std::string serialNumber() const override;
    void setPin(const tv::SecureString& pin) override;
    PKCS11_slot_st* slot() const override;
    bool removePin() override;
    int deviceType() const override;
    void unblockUserPin(const std::string& adminPin) override;
    void updateState(bool loggedInMark) override;
    void format(tv::SecureString adminPin, tv::SecureString newUserPin,
                const std::string& label) override;
    std::vector<unsigned char> journal() override;
    int formats() const override;
    Mechanisms mechanisms() const override;
    unsigned long speed() const override;
    unsigned long freeMemory() const override;
    Features features() const override;
    Pins pins() const override;
    bool fkn() const override;
    bool isGostVkoSupported() const override;
    void checkToken() const override;

    // The mark of the token's last PIN change through any page when the token took the kept
    // PIN: a kept PIN whose token changed its PIN since, that the token never checked, or whose
    // mark the cache no longer holds (deleted or replaced), is never tried unasked.
    const std::string& pinStamp() const;

    // size random bytes from the token that no private key has as its id; InternalErrorException
    // when the one draw collides.
    std::vector<unsigned char> generateUniqueKeyId(size_t size) const;
    bool isIdUnique(const std::vector<unsigned char>& id) const;

private:
    // How the token's session is logged in as user, as far as the device knows.
    enum class Login { out, byPage, byCache };

    const Libp11Wrapper* libp11() const;
    // The library's record of the slot's token, for the calls that take one. The library reads
    // the record again after a PIN operation, whatever token (or none) the slot holds then: a
    // record of another token, or none, fails as the slot shows it (24, 3 for an empty slot).
    PKCS11_token_st* token() const;
    // A PIN the token cannot take by the lengths it advertised at the listing, or an empty one,
    // is refused before the token sees it (16).
    void requirePinInRange(const std::string& pin) const;
    // The library opens a session for a login when the slot has none, on whatever token the slot
    // then holds: a stale device fails as the slot shows it (24, 3 for an empty slot).
    void requireSession() const;
    // The failure of a call over the device's session, to throw: a session that went with its
    // token is told as the slot shows it, so an empty slot is 3 rather than the lost session's 24.
    OpensslException sessionFailure() const;
    // A refused format closed every session of the slot: a new one on this device's token, logged
    // out; the device is stale when the slot holds another token or none.
    void reopenSession();
    // The failure of a record or session that is not this device's token's.
    static OpensslException anotherToken();
    // Gives the PIN to the token; logged in by a page, and keeping it, when the token takes it.
    // False when the token did not check it (a login already in force was kept).
    bool loginUser(tv::SecureString pin);
    boost::optional<tv::SecureString> cachedPin(const std::string& serial) const;
    bool wrongPinCounted() const;
    bool mayTryCachedPin() const;
    bool loginWithSavedPin(const tv::SecureString& pin);
    void forgetRefusedPin(const tv::SecureString& pin);
    void forgetOtherCachedPin(const tv::SecureString& pin);
    void requireWritableCache() const;
    // The administrator's login on the device's session, and its end after an operation.
    void loginAdmin(const std::string& adminPin);
    void logoutAdmin(bool operationFailed);
    // What the cache recorded before the token was asked to change its user PIN: the new stamp
    // ("" for a cache that keeps nothing), whether the token's entry was taken out, and what it
    // held before, to put back when the token refuses the change outright.
    struct PinChangeRecord {
        std::string stamp;
        bool hadEntry = false;
        boost::optional<tv::SecureString> oldEntry;
        boost::optional<tv::SecureString> oldStamp;
        bool oldStampRead = false;  // false: the stamp before could not be read, nor put back
    };
    PinChangeRecord announcePinChange(bool newUserPin);
    void withdrawPinChange(const PinChangeRecord& record);
    // The token refused the PINs it was given outright (a wrong or locked PIN, a new one against
    // its rules): it changed nothing.
    static bool isRefusedChange(const Exception& e);
    bool followPinChange(const PinChangeRecord& record, const tv::SecureString& newPin);
    boost::optional<std::string> currentPinStamp() const;
    std::string newPinStamp() const;
    std::string firstPinStamp();
    void stampPinChange();
    // Drops the cached state when the PIN cache no longer holds this token's PIN.
    void followPinCache();
    // The extended information of the token in the slot, which must be this device's token:
    // the library asks the module by slot id, and another token may be in the slot since the
    // listing (24, as the device's lost session gives; 3 for an empty slot).
    PKCS11_token_info_ex_st tokenInfoEx() const;
    PKCS11_hw_feature_info hardwareFeatures() const;

    CryptoBase* m_crypto;
    PKCS11_slot_st* m_slot;
    // The token the device was made for, as the listing read it. The library's record may be
    // read again later for whatever the slot holds then, so nothing here is read back from it.
    struct Identity {
        std::string serial;
        std::string label;
        std::string model;
        unsigned long minPinLength;
        unsigned long maxPinLength;  // 0: no limit
        bool pinOnDevice;
    };
    const Identity m_token;
    // The device has no session on its token (a format closed it): it answers as the slot shows
    // it until the next listing makes it again.
    bool m_stale = false;
    tv::SecureString m_pin;
    std::string m_pinStamp;
    mutable Login m_login = Login::out;
    // The PIN cache's revision when this device last read its entry.
    std::string m_cacheRevision;
    bool m_closed = false;
};
