// Fuzzes the token access library against its module's answers. A stand-in module holds a token
// with the plug-ins' objects (a binary file, a GOST and an RSA key pair, a certificate); the input
// chooses, call by call, how it answers: soundly, with another length or count, a failure code or
// other bytes. The library lists slots, keys, certificates and binary files, and reads public
// keys, key attributes and files, as the PKI core does. When every answer was sound the listing
// must find exactly the token's objects; whatever the answers, nothing is read or written past a
// buffer (ASan).
#include <openssl/err.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gost-fuzz-setup.h"
#include "libp11-int.h"
#include "stand-in-module.h"

namespace {

// The input as a stream of choices; an exhausted input answers soundly from then on.
class Choices {
public:
    Choices(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte() { return m_next < m_size ? m_data[m_next++] : 0; }
    CK_ULONG word() { return static_cast<CK_ULONG>(byte()) << 8 | byte(); }
    // The kind of answer for one call: -1 for the sound one (most byte values, so short inputs
    // reach far), else 0..7.
    int kind() {
        const uint8_t choice = byte();
        return choice < 0xC0 ? -1 : choice & 7;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_next = 0;
};

const CK_RV kFailures[] = {
    CKR_GENERAL_ERROR,       CKR_ATTRIBUTE_TYPE_INVALID, CKR_BUFFER_TOO_SMALL,
    CKR_ATTRIBUTE_SENSITIVE, CKR_DEVICE_REMOVED,         CKR_SESSION_HANDLE_INVALID,
    CKR_TOKEN_NOT_PRESENT,   CKR_OBJECT_HANDLE_INVALID,  CKR_CRYPTOKI_NOT_INITIALIZED};

class FuzzedModule : public StandInModule {
public:
    FuzzedModule(const uint8_t* data, size_t size) : m_in(data, size) {}

    bool changed() const { return m_changed; }

    CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) override {
        switch (m_in.kind()) {
            case 0: {  // another count, the ids that fit written
                const CK_ULONG room = list != nullptr ? *count : 0;
                const CK_ULONG reported = m_in.byte() % 8;
                for (CK_ULONG i = 0; i < std::min(room, reported); ++i) {
                    list[i] = i;
                }
                *count = reported;
                return lie(CKR_OK);
            }
            case 1:
                return lie(failure());
            default:
                return StandInModule::getSlotList(present, list, count);
        }
    }

    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) override {
        const int kind = m_in.kind();
        const CK_RV rv = StandInModule::getSlotInfo(kind == 0 ? 0 : slot, info);
        if (kind == 0) {
            info->flags = m_in.byte();
            return lie(rv);
        }
        return kind == 1 ? lie(failure()) : rv;
    }

    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) override {
        const int kind = m_in.kind();
        const CK_RV rv = StandInModule::getTokenInfo(slot, info);
        switch (kind) {
            case 0:  // another maker's token: no GOST keys of ours
                std::memcpy(info->manufacturerID, "Other maker", 11);
                return lie(rv);
            case 1:
                info->flags = m_in.word();
                return lie(rv);
            case 2:
                return lie(failure());
            default:
                return rv;
        }
    }

    CK_RV findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count) override {
        const CK_RV rv = StandInModule::findObjectsInit(search, count);
        return m_in.kind() == 0 ? lie(failure()) : rv;
    }

    CK_RV findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found) override {
        switch (m_in.kind()) {
            case 0:  // a handle of the input's choice, maybe of no object or of another kind
                objects[0] = m_in.byte() % (m_objects.size() + 2);
                *found = 1;
                return lie(CKR_OK);
            case 1:  // more found than asked for
            {
                const CK_RV rv = StandInModule::findObjects(objects, most, found);
                *found += m_in.byte();
                return lie(rv);
            }
            case 2:
                *found = 0;
                return lie(failure());
            default:
                return StandInModule::findObjects(objects, most, found);
        }
    }

    CK_RV getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count) override {
        const int kind = m_in.kind();
        if (kind == 3 && object >= 1 && object <= m_objects.size() && count == 1) {
            // Other bytes, answered soundly from now on.
            Bytes& value = m_objects[object - 1][attributes[0].type];
            value.resize(m_in.byte());
            for (unsigned char& byte : value) {
                byte = m_in.byte();
            }
            m_changed = true;
        }
        CK_ATTRIBUTE& first = attributes[0];
        const CK_ULONG room = first.pValue != nullptr ? first.ulValueLen : 0;
        const CK_RV rv = StandInModule::getAttributeValue(object, attributes, count);
        switch (kind) {
            case 0: {  // CKR_OK with a length of the input's choice; only what fits is written
                const CK_ULONG reported = m_in.word();
                const CK_ULONG written = rv == CKR_OK ? first.ulValueLen : 0;
                auto* bytes = static_cast<unsigned char*>(first.pValue);
                for (CK_ULONG i = written; i < std::min(reported, room); ++i) {
                    bytes[i] = m_in.byte();
                }
                first.ulValueLen = reported;
                return lie(CKR_OK);
            }
            case 1:
                first.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                return lie(CKR_OK);
            case 2:
                return lie(failure());
            case 4:  // shorter than the value
                if (rv == CKR_OK && first.ulValueLen != CK_UNAVAILABLE_INFORMATION) {
                    first.ulValueLen -= m_in.byte() % (first.ulValueLen + 1);
                    return lie(rv);
                }
                return rv;
            default:
                return rv;
        }
    }

    CK_RV profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data) override {
        switch (m_in.kind()) {
            case 0:
                if (code == TV_PROFILE_GET_LIST) {
                    static_cast<TV_PROFILE_LIST*>(data)->ulCount = m_in.byte();
                    return lie(CKR_OK);
                }
                return StandInModule::profileControl(slot, code, data);
            case 1:
                return lie(failure());
            default:
                return StandInModule::profileControl(slot, code, data);
        }
    }

private:
    CK_RV failure() { return kFailures[m_in.byte() % (sizeof kFailures / sizeof kFailures[0])]; }
    CK_RV lie(CK_RV rv) {
        m_changed = true;
        return rv;
    }

    Choices m_in;
    bool m_changed = false;
};

// What the PKI core reads of one token; false when a sound module's token is not read in full.
bool readToken(PKCS11_SLOT* slot) {
    PKCS11_TOKEN* token = slot->token;
    if (PKCS11_open_session(slot) != 0) {
        return false;
    }
    PKCS11_hw_feature_info features;
    const bool featuresRead = PKCS11_get_hw_feature_info(slot, &features) == 0;
    bool whole = featuresRead && std::strcmp(features.vendorModelName, "stand-in") == 0;

    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (PKCS11_enum_keys(token, &keys, &keyCount) == 0) {
        whole = whole && keyCount == 2;
        for (unsigned int i = 0; i < keyCount; ++i) {
            whole = PKCS11_get_public_key(&keys[i]) != nullptr && whole;
            PKCS11_get_key_size(&keys[i]);
            unsigned char value[128];
            PKCS11_get_public_key_value(&keys[i], value, sizeof value);
            char date[8];
            size_t length = sizeof date;
            PKCS11_get_key_attr_value(&keys[i], CKA_START_DATE, date, &length);
        }
    } else {
        whole = false;
    }

    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    if (PKCS11_enum_certs(token, &certs, &certCount) == 0) {
        whole = whole && certCount == 1 && certs[0].x509 != nullptr && certs[0].id_len == 5;
        for (unsigned int i = 0; i < certCount; ++i) {
            PKCS11_find_certificate_by_hash(token, certs[i].hash, certs[i].hash_len);
        }
    } else {
        whole = false;
    }

    PKCS11_DATA_OBJECT* files = nullptr;
    unsigned int fileCount = 0;
    if (PKCS11_enum_data_objects(token, &files, &fileCount) == 0) {
        whole = whole && fileCount == 1;
        for (unsigned int i = 0; i < fileCount; ++i) {
            const std::string name(files[i].name, files[i].name_len);
            PKCS11_DATA_OBJECT file{const_cast<char*>(name.c_str()),
                                    static_cast<uint32_t>(name.size()), nullptr, 0, 0};
            const bool read = PKCS11_read_data_object(token, &file) == 0;
            whole =
                whole && read && name == "notes" &&
                std::string(reinterpret_cast<char*>(file.value), file.value_len) == "a binary file";
            OPENSSL_clear_free(file.value, file.value_len);
        }
    } else {
        whole = false;
    }
    return whole;
}

}  // namespace

// GOST keys become OpenSSL keys of the tvgost engine's methods, as in the plug-ins.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTvgost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedModule module(data, size);
    module.addSampleObjects();
    PKCS11_CTX* ctx = module.newContext();
    if (ctx == nullptr) {
        std::abort();
    }
    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    const bool listed = PKCS11_enum_slots(ctx, &slots, &count) == 0;
    bool whole = listed && count == 1;
    if (listed) {
        for (unsigned int i = 0; i < count; ++i) {
            if (slots[i].token != nullptr) {
                whole = readToken(&slots[i]) && whole;
            } else {
                whole = false;
            }
        }
        PKCS11_release_all_slots(ctx, slots, count);
    }
    PKCS11_CTX_free(ctx);
    ERR_clear_error();
    if (!module.changed() && !whole) {
        std::abort();  // a sound module's token was not read in full
    }
    return 0;
}
