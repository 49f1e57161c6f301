// Crypto: the one crypto context of a plug-in process. It binds the GOST engine as OpenSSL's
// default, registers the program's object identifiers, loads the maker's PKCS#11 module into a
// token context, keeps the registry of connected devices by slot id and is the lock of all token
// work. Made at plug-in start-up, destroyed at module de-initialisation.
#pragma once

#include <openssl/types.h>
#include <openssl/x509v3.h>

#include <boost/optional.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CryptoBase.h"
#include "libp11.h"
#include "tv/secure_bytes.h"

class Pkcs11Device;

class Crypto final : public CryptoBase {
public:
    // pluginDirectory: the plug-in file's folder as UTF-8, without a trailing "/". The module is
    // "libtvpkcs11onyx.so" there, or the absolute path in TVPLUGIN_PKCS11_MODULE. Throws
    // OpensslException when any step fails, with everything before it undone.
    Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache, const std::string& pluginDirectory);
    ~Crypto() override;

    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;

    const Libp11Wrapper* libp11() const override;
    PinCacheBase* pinCache() const override;
    std::vector<unsigned long> enumerateDevices() override;
    std::map<std::string, std::vector<unsigned long>> updateDevices() override;
    Pkcs11DeviceBase* device(unsigned long id, const std::string& markedSerial) override;
    Pkcs10RequestBase* createPkcs10Request() override;
    int setEngineHashType(bool hardware) override;
    bool setEngineSession(Pkcs11DeviceBase* device) override;

    // Text conversions of the "subjectSignTool" extension (a UTF8String): a copy of the value
    // (null for none or an empty one), and a new UTF8String of the text; null and an OpenSSL
    // error on failure.
    static char* i2s_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, void* value);
    static void* s2i_ASN1_UTF8STRING(const X509V3_EXT_METHOD* method, X509V3_CTX* context,
                                     const char* text);

private:
    void releaseDevices();
    // False when the slot's token could not be made a device (named in the log).
    bool addDevice(PKCS11_slot_st* slot, unsigned long id, boost::optional<tv::SecureString> pin,
                   std::string pinStamp);
    void replaceSlot(unsigned int position, PKCS11_slot_st* fresh);

    ENGINE* m_engine = nullptr;
    X509V3_EXT_METHOD m_subjectSignTool{};
    const Libp11Wrapper* m_libp11;
    PKCS11_ctx_st* m_context = nullptr;
    PKCS11_slot_st* m_slots = nullptr;
    unsigned int m_slotCount = 0;
    std::map<unsigned long, std::unique_ptr<Pkcs11Device>> m_devices;
    PinCacheBase* m_pinCache;
};
