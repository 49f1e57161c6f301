// A module that reports more than it was given: an attribute read answered with CKR_OK and a
// length past the caller's buffer, or a slot list that grows between its two calls, is refused
// instead of being read or written past the buffer (which ASan shows in the sanitizer tree).
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <functional>
#include <string>

#include "libp11-int.h"
#include "stand-in-module.h"
#include "support/openssl_setup.h"

namespace {

int lastReason() {
    const unsigned long code = ERR_peek_last_error();
    return ERR_GET_LIB(code) == ERR_libp11_lib() ? ERR_GET_REASON(code) : -1;
}

// Writes what fits, as such modules do, then reports the length it was asked to.
class LyingModule : public StandInModule {
public:
    CK_ATTRIBUTE_TYPE m_lieType = CK_UNAVAILABLE_INFORMATION;
    CK_ULONG m_lieLength = 0;
    CK_ULONG m_grownSlots = 0;

    CK_RV getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                            CK_ULONG count) override {
        const CK_RV rv = StandInModule::getAttributeValue(object, attributes, count);
        for (CK_ULONG i = 0; i < count; ++i) {
            if (rv == CKR_OK && attributes[i].type == m_lieType &&
                attributes[i].pValue != nullptr) {
                attributes[i].ulValueLen = m_lieLength;
            }
        }
        return rv;
    }
    CK_RV getSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) override {
        const CK_RV rv = StandInModule::getSlotList(present, list, count);
        if (list != nullptr && m_grownSlots != 0) {
            *count = m_grownSlots;
        }
        return rv;
    }
    // Every slot id is an empty slot but the first.
    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) override {
        const CK_RV rv = StandInModule::getSlotInfo(0, info);
        if (slot != 0) {
            info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
        }
        return rv;
    }
};

PKCS11_KEY* privateKey(PKCS11_TOKEN* token, CK_KEY_TYPE type) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_keys(token, &keys, &count) != 0) {
        return nullptr;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if ((PRIVKEY(&keys[i])->kind == PKCS11_KIND_RSA) == (type == CKK_RSA)) {
            return &keys[i];
        }
    }
    return nullptr;
}

// The library's call that reads the attribute; true when it succeeded.
using Reading = std::function<bool(PKCS11_TOKEN*)>;

bool enumeratesDataObjects(PKCS11_TOKEN* token) {
    PKCS11_DATA_OBJECT* objects = nullptr;
    unsigned int count = 0;
    return PKCS11_enum_data_objects(token, &objects, &count) == 0 && count == 1;
}

bool readsDataObject(PKCS11_TOKEN* token) {
    char name[] = "notes";
    PKCS11_DATA_OBJECT object{name, 5, nullptr, 0, 0};
    const bool read = PKCS11_read_data_object(token, &object) == 0;
    OPENSSL_clear_free(object.value, object.value_len);
    return read;
}

bool enumeratesKeys(PKCS11_TOKEN* token) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    return PKCS11_enum_keys(token, &keys, &count) == 0 && count == 2;
}

bool readsPublicKey(PKCS11_TOKEN* token, CK_KEY_TYPE type) {
    PKCS11_KEY* key = privateKey(token, type);
    return key != nullptr && PKCS11_get_public_key(key) != nullptr;
}

bool enumeratesCertificates(PKCS11_TOKEN* token) {
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    return PKCS11_enum_certs(token, &certs, &count) == 0 && count == 1;
}

}  // namespace

class ModuleAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(coretest::prepareOpenssl());  // GOST keys need the engine's methods
        m_module.addSampleObjects();
        m_ctx = m_module.newContext();
        ASSERT_NE(m_ctx, nullptr);
    }
    void TearDown() override {
        releaseSlots();
        PKCS11_CTX_free(m_ctx);
    }
    void releaseSlots() {
        PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        m_slots = nullptr;
        m_count = 0;
    }
    PKCS11_TOKEN* openToken() {
        releaseSlots();
        if (PKCS11_enum_slots(m_ctx, &m_slots, &m_count) != 0 || m_count != 1 ||
            m_slots[0].token == nullptr || PKCS11_open_session(&m_slots[0]) != 0) {
            return nullptr;
        }
        return m_slots[0].token;
    }

    LyingModule m_module;
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

TEST_F(ModuleAnswersTest, AttributeLongerThanTheBufferIsRefused) {
    struct Case {
        const char* what;
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG reported;
        Reading read;
    };
    const Case cases[] = {
        {"data object label (size query said 5)", CKA_LABEL, 40, enumeratesDataObjects},
        {"data object value", CKA_VALUE, 40, readsDataObject},
        {"key id", CKA_ID, 150, enumeratesKeys},
        {"GOST public value past value[128]", CKA_VALUE, 171,
         [](PKCS11_TOKEN* token) { return readsPublicKey(token, CKK_TV_GOSTR3410_512); }},
        {"RSA modulus past its 1024-byte buffer", CKA_MODULUS, 1500,
         [](PKCS11_TOKEN* token) { return readsPublicKey(token, CKK_RSA); }},
        {"certificate value", CKA_VALUE, 4000, enumeratesCertificates},
        {"length unavailable with CKR_OK", CKA_ID, CK_UNAVAILABLE_INFORMATION, enumeratesKeys},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A sound answer reads.
        m_module.m_lieType = CK_UNAVAILABLE_INFORMATION;
        PKCS11_TOKEN* token = openToken();
        ASSERT_NE(token, nullptr);
        EXPECT_TRUE(c.read(token));
        // The same with the longer length reported does not.
        token = openToken();
        ASSERT_NE(token, nullptr);
        m_module.m_lieType = c.type;
        m_module.m_lieLength = c.reported;
        ERR_clear_error();
        EXPECT_FALSE(c.read(token));
    }
}

TEST_F(ModuleAnswersTest, SlotListThatGrowsBetweenItsCallsIsRefused) {
    m_module.m_grownSlots = 3;
    ERR_clear_error();
    EXPECT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), -1);
    EXPECT_EQ(lastReason(), static_cast<int>(CKR_BUFFER_TOO_SMALL));
    EXPECT_EQ(m_slots, nullptr);
    // The same list answered soundly reads.
    m_module.m_grownSlots = 0;
    ASSERT_EQ(PKCS11_enum_slots(m_ctx, &m_slots, &m_count), 0);
    EXPECT_EQ(m_count, 1u);
}
