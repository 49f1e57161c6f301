// Crypto: start-up with its clean-up ladder, the device registry over the token library's slot
// array, slot events, and the engine commands.
#include "Crypto.h"

#include <openssl/err.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <new>

#include "Exception.h"
#include "GostEngineBinding.h"
#include "Libp11Wrapper.h"
#include "Log.h"
#include "ModulePath.h"
#include "Pkcs10Request.h"
#include "Pkcs11Device.h"
#include "ProgramObjects.h"
#include "err.h"

namespace {

void* newUtf8String() {
    return ASN1_UTF8STRING_new();
}

void freeUtf8String(void* value) {
    ASN1_UTF8STRING_free(static_cast<ASN1_UTF8STRING*>(value));
}

void* decodeUtf8String(void* out, const unsigned char** in, long length) {
    return d2i_ASN1_UTF8STRING(static_cast<ASN1_UTF8STRING**>(out), in, length);
}

int encodeUtf8String(const void* value, unsigned char** out) {
    return i2d_ASN1_UTF8STRING(static_cast<const ASN1_UTF8STRING*>(value), out);
}

}  // namespace

Crypto::Crypto(const Libp11Wrapper* libp11, PinCacheBase* pinCache,
               const std::string& pluginDirectory)
    : m_libp11(libp11), m_pinCache(pinCache) {
    const std::string modulePath = pkcs11ModulePath(pluginDirectory);
    m_engine = gostengine::bindDefault();

    // Each failure undoes the steps before it, newest first, then throws OpenSSL's latest error.
    enum Stage { kEngine, kStringRules, kExtension, kContext };
    const auto fail = [this](Stage stage) {
        const OpensslException error;
        if (stage >= kContext) {
            m_libp11->PKCS11_CTX_free(m_context);
            m_context = nullptr;
        }
        if (stage >= kExtension) {
            X509V3_EXT_cleanup();
        }
        if (stage >= kStringRules) {
            ASN1_STRING_TABLE_cleanup();
        }
        gostengine::release(m_engine);
        m_engine = nullptr;
        BOOST_THROW_EXCEPTION(error);
    };

    if (!registerProgramObjects()) {
        fail(kStringRules);
    }

    m_subjectSignTool.ext_nid = OBJ_txt2nid("subjectSignTool");
    m_subjectSignTool.ext_new = newUtf8String;
    m_subjectSignTool.ext_free = freeUtf8String;
    m_subjectSignTool.d2i = decodeUtf8String;
    m_subjectSignTool.i2d = encodeUtf8String;
    m_subjectSignTool.i2s = i2s_ASN1_UTF8STRING;
    m_subjectSignTool.s2i = s2i_ASN1_UTF8STRING;
    if (X509V3_EXT_add(&m_subjectSignTool) != 1) {
        fail(kStringRules);
    }

    m_context = m_libp11->PKCS11_CTX_new();
    if (m_context == nullptr) {
        fail(kExtension);
    }
    if (modulePath.empty()) {
        ERR_libp11_error_func("Crypto::Crypto", P11_R_LOAD_MODULE_ERROR, __FILE__, __LINE__);
        fail(kContext);
    }
    if (m_libp11->PKCS11_CTX_load(m_context, modulePath.c_str()) != 0) {
        fail(kContext);
    }
}

Crypto::~Crypto() {
    try {
        releaseDevices();
        m_libp11->PKCS11_CTX_unload(m_context);
        m_libp11->PKCS11_CTX_free(m_context);
        X509V3_EXT_cleanup();
        ASN1_STRING_TABLE_cleanup();
        gostengine::release(m_engine);
    } catch (...) {
        // Teardown at module de-initialisation: a step that fails ends it quietly.
    }
    m_devices.clear();
    ERR_clear_error();
}

const Libp11Wrapper* Crypto::libp11() const {
    return m_libp11;
}

PinCacheBase* Crypto::pinCache() const {
    return m_pinCache;
}

void Crypto::releaseDevices() {
    if (m_slots == nullptr) {
        return;
    }
    for (auto& entry : m_devices) {
        try {
            entry.second->close();
        } catch (const std::exception&) {
            // The token is usually gone; its device goes all the same.
        }
    }
    m_devices.clear();
    m_libp11->PKCS11_release_all_slots(m_context, m_slots, m_slotCount);
    m_slots = nullptr;
    m_slotCount = 0;
}

// One token that cannot be made a device (its session refused, a device error at its cached
// PIN's login) is left out and named in the log: the other tokens stay usable.
bool Crypto::addDevice(PKCS11_slot_st* slot, unsigned long id,
                       boost::optional<tv::SecureString> pin, std::string pinStamp) {
    std::unique_ptr<Pkcs11Device> device;
    try {
        device = std::make_unique<Pkcs11Device>(this, slot, std::move(pin), std::move(pinStamp));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        const char* serial = slot->token != nullptr ? slot->token->serialNumber : nullptr;
        FBLOG_WARN("Crypto", "the token " + std::string(serial != nullptr ? serial : "?") +
                                 " in slot " + std::to_string(id) +
                                 " is left out of the devices: " + e.what());
        ERR_clear_error();
        return false;
    }
    // A second slot record under an id already held: the new device goes.
    m_devices.emplace(id, std::move(device));
    return true;
}

std::vector<unsigned long> Crypto::enumerateDevices() {
    std::map<std::string, std::pair<tv::SecureString, std::string>> pins;
    for (const auto& entry : m_devices) {
        tv::SecureString pin = entry.second->pin();
        if (!pin.empty()) {
            pins[entry.second->serialNumber()] = {std::move(pin), entry.second->pinStamp()};
        }
    }
    releaseDevices();

    if (m_libp11->PKCS11_enum_slots(m_context, &m_slots, &m_slotCount) == -1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    std::vector<unsigned long> ids;
    for (unsigned int i = 0; i < m_slotCount; ++i) {
        PKCS11_slot_st* slot = &m_slots[i];
        if (slot->token == nullptr) {
            continue;
        }
        const unsigned long id = m_libp11->PKCS11_get_slotid_from_slot(slot);
        boost::optional<tv::SecureString> pin;
        std::string pinStamp;
        if (slot->token->serialNumber != nullptr) {
            const auto saved = pins.find(slot->token->serialNumber);
            if (saved != pins.end()) {
                pin = saved->second.first;
                pinStamp = saved->second.second;
            }
        }
        if (addDevice(slot, id, std::move(pin), std::move(pinStamp))) {
            ids.push_back(id);
        }
    }
    return ids;
}

std::map<std::string, std::vector<unsigned long>> Crypto::updateDevices() {
    std::map<std::string, std::vector<unsigned long>> result{{"connected", {}},
                                                             {"disconnected", {}}};
    if (m_slots == nullptr) {
        result["connected"] = enumerateDevices();
        return result;
    }
    PKCS11_slot_st* fresh = nullptr;
    unsigned int freshCount = 0;
    if (m_libp11->PKCS11_wait_for_slot_event(m_context, &fresh, &freshCount) == -1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }

    // Records not yet taken into the slot array are released however the loop ends.
    unsigned int next = 0;
    struct FreshRecords {
        const Libp11Wrapper* libp11;
        PKCS11_ctx_st* context;
        PKCS11_slot_st* slots;
        unsigned int count;
        unsigned int& next;
        ~FreshRecords() {
            for (unsigned int i = next; i < count; ++i) {
                libp11->PKCS11_release_slot(context, &slots[i]);
            }
            libp11->PKCS11_release_all_slots(context, slots, 0);
        }
    } guard{m_libp11, m_context, fresh, freshCount, next};

    std::vector<unsigned long> unknown;
    while (next < freshCount) {
        // Counted as taken first: from here on the record is released below, not by the guard.
        PKCS11_slot_st* record = &fresh[next++];
        const unsigned long id = m_libp11->PKCS11_get_slotid_from_slot(record);
        // The module's slot ids are normally the positions of its slot list; any id is looked
        // for, and one the array does not hold (a slot that appeared) re-enumerates below.
        unsigned int position = 0;
        while (position < m_slotCount &&
               m_libp11->PKCS11_get_slotid_from_slot(&m_slots[position]) != id) {
            ++position;
        }
        if (position == m_slotCount) {
            m_libp11->PKCS11_release_slot(m_context, record);
            unknown.push_back(id);
            continue;
        }
        // The old device closes while its slot record is still in place.
        const auto old = m_devices.find(id);
        const bool known = old != m_devices.end();
        if (known) {
            try {
                old->second->close();
            } catch (const std::exception&) {
                // A removed token cannot log out or close; its device goes all the same.
            }
            m_devices.erase(old);
        }
        m_libp11->PKCS11_swap_slots(&m_slots[position], record);
        m_libp11->PKCS11_release_slot(m_context, record);
        PKCS11_slot_st* slot = &m_slots[position];
        if (slot->token != nullptr && addDevice(slot, id, boost::none, std::string())) {
            result["connected"].push_back(id);
        } else if (known || slot->token == nullptr) {
            result["disconnected"].push_back(id);
        }
    }

    if (!unknown.empty()) {
        const std::vector<unsigned long> present = enumerateDevices();
        for (const unsigned long id : unknown) {
            const bool connected = std::find(present.begin(), present.end(), id) != present.end();
            result[connected ? "connected" : "disconnected"].push_back(id);
        }
    }
    return result;
}

Pkcs11DeviceBase* Crypto::device(unsigned long id, const std::string& markedSerial) {
    const auto entry = m_devices.find(id);
    if (entry == m_devices.end()) {
        BOOST_THROW_EXCEPTION(DeviceNotFoundException());
    }
    entry->second->updateState(!markedSerial.empty() &&
                               markedSerial == entry->second->serialNumber());
    return entry->second.get();
}

Pkcs10RequestBase* Crypto::createPkcs10Request() {
    return new Pkcs10Request();
}

int Crypto::setEngineHashType(bool hardware) {
    return gostengine::setHashType(m_engine, hardware);
}

bool Crypto::setEngineSession(Pkcs11DeviceBase* device) {
    PKCS11_session_ref* session = m_libp11->PKCS11_get_session_ref(device->slot());
    if (session == nullptr) {
        return false;
    }
    if (!gostengine::setSession(m_engine, session)) {
        // Refused: the engine did not take it, and goes on with whatever it held.
        OPENSSL_free(session);
        return false;
    }
    return true;
}
