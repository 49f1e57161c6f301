// CryptoBase: the process's crypto context as the core's objects see it: the token library
// interface, the PIN cache, the device registry and the engine commands. It is also the core's
// one lock (every operation holds it). Crypto implements it; keys and devices reach the token
// library through libp11().
#pragma once

#include <boost/thread/mutex.hpp>

#include <map>
#include <string>
#include <vector>

class Libp11Wrapper;
class PinCacheBase;
class Pkcs10RequestBase;
class Pkcs11DeviceBase;

class CryptoBase : public boost::mutex {
public:
    virtual ~CryptoBase() = default;

    virtual const Libp11Wrapper* libp11() const = 0;
    virtual PinCacheBase* pinCache() const = 0;
    // Slot ids of the slots that hold a token.
    virtual std::vector<unsigned long> enumerateDevices() = 0;
    // "connected" and "disconnected" slot ids since the last call.
    virtual std::map<std::string, std::vector<unsigned long>> updateDevices() = 0;
    // The device of the slot, owned by the registry, reconciled with the caller's login mark: the
    // serial number of the token the caller logged in to in this slot, empty for none. A mark
    // for another token than the slot now holds counts as none.
    virtual Pkcs11DeviceBase* device(unsigned long id, const std::string& markedSerial) = 0;
    // A new request builder the caller owns.
    virtual Pkcs10RequestBase* createPkcs10Request() = 0;
    virtual int setEngineHashType(bool hardware) = 0;
    virtual bool setEngineSession(Pkcs11DeviceBase* device) = 0;
};
