// The process context's slot events over the mock token library, for a module whose slot ids are
// not the positions of its slot list (as SoftHSM2's are not), and for a slot that appears.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/engine.h>
#include <openssl/err.h>

#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "Crypto.h"
#include "EmptyPinCache.h"
#include "GostEngineBinding.h"
#include "Exception.h"
#include "MockLibp11.h"
#include "Pkcs11DeviceBase.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

using Ids = std::vector<unsigned long>;

}  // namespace

class CryptoEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ON_CALL(m_libp11, PKCS11_CTX_new()).WillByDefault(Return(&m_context));
        ON_CALL(m_libp11, PKCS11_CTX_load(_, _)).WillByDefault(Return(0));
        ON_CALL(m_libp11, PKCS11_open_session(_)).WillByDefault(Return(0));
        ON_CALL(m_libp11, pkcs11_close_session(_)).WillByDefault(Return(0));
        ON_CALL(m_libp11, PKCS11_get_slotid_from_slot(_))
            .WillByDefault(Invoke([](PKCS11_SLOT* slot) {
                return static_cast<CK_SLOT_ID>(reinterpret_cast<uintptr_t>(slot->_private));
            }));
        ON_CALL(m_libp11, PKCS11_swap_slots(_, _))
            .WillByDefault(Invoke([](PKCS11_SLOT* a, PKCS11_SLOT* b) {
                std::swap(*a, *b);
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_enum_slots(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_CTX*, PKCS11_SLOT** slots, unsigned int* count) {
                ++m_enumerations;
                std::vector<unsigned long> all;
                for (const auto& [id, present] : m_module) {
                    all.push_back(id);
                }
                *slots = records(all);
                *count = static_cast<unsigned int>(all.size());
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_wait_for_slot_event(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_CTX*, PKCS11_SLOT** slots, unsigned int* count) {
                *slots = records(m_events);
                *count = static_cast<unsigned int>(m_events.size());
                return 0;
            }));
    }

    // Fresh slot records for the ids as the module now has them (owned by the test).
    PKCS11_SLOT* records(const std::vector<unsigned long>& ids) {
        std::vector<PKCS11_SLOT>& array = m_arrays.emplace_back(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            array[i]._private = reinterpret_cast<void*>(static_cast<uintptr_t>(ids[i]));
            if (m_module[ids[i]]) {
                PKCS11_TOKEN& token = m_tokens.emplace_back();
                std::string& serial = m_serials.emplace_back("serial-" + std::to_string(ids[i]));
                token.serialNumber = serial.data();
                array[i].token = &token;
            }
        }
        return array.data();
    }

    PKCS11_CTX m_context{};
    NiceMock<MockLibp11> m_libp11;
    EmptyPinCache m_pinCache;
    // Slot id to whether it holds a token.
    std::map<unsigned long, bool> m_module;
    std::vector<unsigned long> m_events;
    int m_enumerations = 0;
    std::deque<std::vector<PKCS11_SLOT>> m_arrays;
    std::deque<PKCS11_TOKEN> m_tokens;
    std::deque<std::string> m_serials;
};

TEST_F(CryptoEventsTest, SlotIdsThatAreNotPositionsAndASlotThatAppears) {
    setenv("TVPLUGIN_PKCS11_MODULE", "/stand-in/module.so", 1);
    Crypto crypto(&m_libp11, &m_pinCache, "/");
    m_module = {{5, true}, {9, true}, {70000, false}};
    EXPECT_EQ(crypto.enumerateDevices(), (Ids{5, 9}));
    EXPECT_EQ(m_enumerations, 1);

    // Slot 9 loses its token; slot 70000 gets one. Neither id is a position of the slot list.
    m_module[9] = false;
    m_module[70000] = true;
    m_events = {9, 70000};
    auto changes = crypto.updateDevices();
    EXPECT_EQ(changes["connected"], Ids{70000});
    EXPECT_EQ(changes["disconnected"], Ids{9});
    EXPECT_EQ(m_enumerations, 1);
    EXPECT_THROW(crypto.device(9, ""), DeviceNotFoundException);
    EXPECT_EQ(crypto.device(70000, "")->serialNumber(), "serial-70000");
    EXPECT_EQ(crypto.device(5, "")->serialNumber(), "serial-5");

    // A slot the list did not have when it was read: the devices are enumerated again.
    m_module[123] = true;
    m_events = {123};
    changes = crypto.updateDevices();
    EXPECT_EQ(changes["connected"], Ids{123});
    EXPECT_EQ(changes["disconnected"], Ids{});
    EXPECT_EQ(m_enumerations, 2);
    EXPECT_EQ(crypto.device(123, "")->serialNumber(), "serial-123");
    EXPECT_EQ(crypto.device(70000, "")->serialNumber(), "serial-70000");
    unsetenv("TVPLUGIN_PKCS11_MODULE");
}

TEST_F(CryptoEventsTest, ASessionTheEngineRefusesIsAFailure) {
    setenv("TVPLUGIN_PKCS11_MODULE", "/stand-in/module.so", 1);
    Crypto crypto(&m_libp11, &m_pinCache, "/");
    m_module = {{0, true}};
    crypto.enumerateDevices();
    Pkcs11DeviceBase* device = crypto.device(0, "");

    EXPECT_CALL(m_libp11, PKCS11_get_session_ref(_)).WillOnce(Return(nullptr));
    EXPECT_FALSE(crypto.setEngineSession(device));

    // A reference the engine takes is the engine's; it frees the one it held.
    for (int i = 0; i < 2; ++i) {
        auto* session =
            static_cast<PKCS11_session_ref*>(OPENSSL_zalloc(sizeof(PKCS11_session_ref)));
        EXPECT_CALL(m_libp11, PKCS11_get_session_ref(_)).WillOnce(Return(session));
        EXPECT_TRUE(crypto.setEngineSession(device));
    }
    EXPECT_EQ(crypto.setEngineHashType(true), 1);
    EXPECT_EQ(crypto.setEngineHashType(false), 1);
    unsetenv("TVPLUGIN_PKCS11_MODULE");
}

TEST(GostEngineBindingTest, AnEngineWithoutTheCommandRefusesTheSession) {
    ENGINE* bare = ENGINE_new();
    ASSERT_NE(bare, nullptr);
    auto* session = static_cast<PKCS11_session_ref*>(OPENSSL_zalloc(sizeof(PKCS11_session_ref)));
    EXPECT_FALSE(gostengine::setSession(bare, session));
    OPENSSL_free(session);  // still the caller's
    ENGINE_free(bare);
    ERR_clear_error();
}
