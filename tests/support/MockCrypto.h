// GoogleMock stand-ins for the process context and a device, for the core's objects that reach
// the token library, the PIN cache or a device through them; used by the core's tests and fuzzers.
#pragma once

#include <gmock/gmock.h>

#include <boost/optional/optional_io.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "CertificateBase.h"
#include "CryptoBase.h"
#include "PinCacheBase.h"
#include "Pkcs11DeviceBase.h"

// The mocks' constructors and destructors are out of line (MockCrypto.cpp, tv_test_mocks): most
// of a mock's compile time is in them.
class MockCrypto : public CryptoBase {
public:
    MockCrypto();
    ~MockCrypto() override;

    // Pointer results, here and for pinCache, device, createPkcs10Request and slot, come back as
    // nullptr from a call with no action set, so code under test that follows them needs an
    // ON_CALL or EXPECT_CALL with a return.
    MOCK_METHOD(const Libp11Wrapper*, libp11, (), (const, override));
    MOCK_METHOD(PinCacheBase*, pinCache, (), (const, override));
    MOCK_METHOD((std::vector<unsigned long>), enumerateDevices, (), (override));
    // Without the parentheses around the return type, the map's comma would split MOCK_METHOD's
    // arguments. With no action set, the result is an empty map.
    MOCK_METHOD((std::map<std::string, std::vector<unsigned long>>), updateDevices, (), (override));
    // A Return action only copies the raw pointer. A test returning a MockDevice here keeps that
    // device alive for as long as the code under test may use it.
    MOCK_METHOD(Pkcs11DeviceBase*, device, (unsigned long id, const std::string& markedSerial),
                (override));
    MOCK_METHOD(Pkcs10RequestBase*, createPkcs10Request, (), (override));
    // With no action set, setEngineHashType returns 0 and setEngineSession returns false.
    MOCK_METHOD(int, setEngineHashType, (bool hardware), (override));
    MOCK_METHOD(bool, setEngineSession, (Pkcs11DeviceBase * device), (override));
};

class MockPinCache : public PinCacheBase {
public:
    MockPinCache();
    ~MockPinCache() override;

    MOCK_METHOD(void, save, (const std::string& id, const tv::SecureString& pin), (override));
    // With no action set, load returns an empty optional, so the cache acts as one holding no PIN.
    // optional_io.hpp gives gmock the operator<< it needs to print the optional in failure
    // messages.
    MOCK_METHOD(boost::optional<tv::SecureString>, load, (const std::string& id), (override));
    MOCK_METHOD(bool, remove, (const std::string& id), (override));
    MOCK_METHOD(std::string, revision, (), (const, override));
    // noexcept sits in the spec so the override matches the base. An action that throws from
    // forget ends the process through std::terminate.
    MOCK_METHOD(void, forget, (const std::string& id, const tv::SecureString& pin),
                (noexcept, override));
    MOCK_METHOD(bool, writable, (), (override));
};

class MockDevice : public Pkcs11DeviceBase {
public:
    MockDevice();
    ~MockDevice() override;

    MOCK_METHOD(boost::shared_ptr<CertificateBase>, certificate, (const std::string& handle),
                (const, override));
    MOCK_METHOD(void, changePin, (const std::string& oldPin, const std::string& newPin),
                (override));
    MOCK_METHOD(std::string, createBinaryFile,
                (const std::string& name, const std::vector<unsigned char>& contents,
                 bool isPrivate),
                (override));
    MOCK_METHOD(void, deleteBinaryFile, (const std::string& name), (override));
    MOCK_METHOD(void, deleteCertificate, (const std::string& handle), (override));
    MOCK_METHOD(void, deleteKeyPair, (const std::string& keyId), (override));
    // The data parameter is a raw pointer, so a matcher on it compares addresses. Checking the
    // hashed bytes needs a matcher or action that reads size bytes from it.
    MOCK_METHOD(std::vector<unsigned char>, digest,
                (const unsigned char* data, size_t size, HashAlgorithm algorithm,
                 bool hardwareHash),
                (override));
    MOCK_METHOD(std::set<BinaryFileInfo>, enumerateBinaryFiles, (), (const, override));
    MOCK_METHOD(std::vector<std::string>, enumerateCertificates, (unsigned long category),
                (const, override));
    MOCK_METHOD(std::vector<std::string>, enumerateKeys, (const std::string& marker),
                (const, override));
    // The flags type is parenthesized because its comma would otherwise split MOCK_METHOD's
    // argument list.
    MOCK_METHOD(std::string, generateKeyPair,
                (const boost::optional<std::string>& paramSet, const std::string& marker,
                 const std::vector<unsigned char>& id, PublicKeyAlgorithm algorithm,
                 int signatureSize, (const std::map<std::string, bool>&)flags,
                 const PrivateKeyBase::KeyUsagePeriod& period),
                (override));
    MOCK_METHOD(tv::SecureString, pin, (), (const, override));
    MOCK_METHOD(std::vector<unsigned char>, getRandom, (unsigned long count), (override));
    MOCK_METHOD(std::string, importCertificate, (CertificateBase & certificate), (override));
    MOCK_METHOD(void, initPin, (const std::string& adminPin, const std::string& newUserPin),
                (override));
    // With no action set, the boolean queries here and below, such as isLoggedIn, fkn and
    // isGostVkoSupported, return false. The numeric ones, such as deviceType, formats, speed and
    // freeMemory, return 0.
    MOCK_METHOD(bool, isLoggedIn, (), (const, override));
    // key is mocked twice, by certificate and by key id. An EXPECT_CALL with a bare _ is
    // ambiguous, so a test picks one overload with a typed matcher such as testing::A<const
    // std::string&>().
    MOCK_METHOD(boost::shared_ptr<PrivateKeyBase>, key,
                (const boost::shared_ptr<CertificateBase>& certificate), (const, override));
    MOCK_METHOD(boost::shared_ptr<PrivateKeyBase>, key, (const std::string& keyId),
                (const, override));
    MOCK_METHOD(std::string, label, (), (const, override));
    MOCK_METHOD(void, login, (const std::string& pin), (override));
    MOCK_METHOD(void, logout, (), (override));
    MOCK_METHOD(std::string, model, (), (const, override));
    MOCK_METHOD(std::string, vendorModelName, (), (const, override));
    MOCK_METHOD(std::string, readerName, (), (const, override));
    MOCK_METHOD(std::vector<unsigned char>, readBinaryFile, (const std::string& name),
                (const, override));
    MOCK_METHOD(void, savePin, (), (override));
    MOCK_METHOD(std::string, serialNumber, (), (const, override));
    MOCK_METHOD(void, setPin, (const tv::SecureString& pin), (override));
    MOCK_METHOD(PKCS11_slot_st*, slot, (), (const, override));
    MOCK_METHOD(bool, removePin, (), (override));
    MOCK_METHOD(int, deviceType, (), (const, override));
    MOCK_METHOD(void, unblockUserPin, (const std::string& adminPin), (override));
    MOCK_METHOD(void, updateState, (bool loggedInMark), (override));
    // Both PINs are taken by value, so matchers and actions see the mock's own copies.
    MOCK_METHOD(void, format,
                (tv::SecureString adminPin, tv::SecureString newUserPin, const std::string& label),
                (override));
    MOCK_METHOD(std::vector<unsigned char>, journal, (), (override));
    MOCK_METHOD(int, formats, (), (const, override));
    MOCK_METHOD(Mechanisms, mechanisms, (), (const, override));
    MOCK_METHOD(unsigned long, speed, (), (const, override));
    MOCK_METHOD(unsigned long, freeMemory, (), (const, override));
    MOCK_METHOD(Features, features, (), (const, override));
    MOCK_METHOD(Pins, pins, (), (const, override));
    MOCK_METHOD(bool, fkn, (), (const, override));
    MOCK_METHOD(bool, isGostVkoSupported, (), (const, override));
    // With no action set, checkToken returns without throwing. A test that wants a failed check
    // sets an action that throws.
    MOCK_METHOD(void, checkToken, (), (const, override));
};

// The nice forms the tests use are compiled once, in MockCrypto.cpp: their tables name every
// mocked method, which each test file would otherwise compile anew.
extern template class testing::NiceMock<MockCrypto>;
// MockPinCache has no extern form, so each test file that names NiceMock<MockPinCache> compiles
// that form itself.
extern template class testing::NiceMock<MockDevice>;
