// GoogleMock stand-ins for the process context and a device, for the core's objects that reach
// the token library or a device's certificates through them.
#pragma once

#include <gmock/gmock.h>

#include <map>
#include <string>
#include <vector>

#include "CertificateBase.h"
#include "CryptoBase.h"
#include "Pkcs11DeviceBase.h"

class MockCrypto : public CryptoBase {
public:
    MOCK_METHOD(const Libp11Wrapper*, libp11, (), (const, override));
    MOCK_METHOD(PinCacheBase*, pinCache, (), (const, override));
    MOCK_METHOD((std::vector<unsigned long>), enumerateDevices, (), (override));
    MOCK_METHOD((std::map<std::string, std::vector<unsigned long>>), updateDevices, (), (override));
    MOCK_METHOD(Pkcs11DeviceBase*, device, (unsigned long id, bool loginMark), (override));
    MOCK_METHOD(Pkcs10RequestBase*, createPkcs10Request, (), (override));
    MOCK_METHOD(int, setEngineHashType, (bool hardware), (override));
    MOCK_METHOD(bool, setEngineSession, (Pkcs11DeviceBase * device), (override));
};

class MockDevice : public Pkcs11DeviceBase {
public:
    MOCK_METHOD(boost::shared_ptr<CertificateBase>, certificate, (const std::string& handle),
                (const, override));
    MOCK_METHOD(std::vector<std::string>, enumerateCertificates, (unsigned long category),
                (const, override));
};
