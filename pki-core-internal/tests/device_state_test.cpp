// A device over the mock token library: the login state machine (login, logout, a core's mark,
// the kept and the cached PIN) as one table, how a lost session is told apart, the device
// information the software token cannot show, and a digest as long as the token reports it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <boost/algorithm/string.hpp>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "EmptyPinCache.h"
#include "Exception.h"
#include "support/MockCrypto.h"
#include "MockLibp11.h"
#include "Pkcs11Device.h"
#include "err.h"
#include "error_probe.h"

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

using coretest::codeOf;

constexpr int kPinIncorrect = 0xA0;
constexpr int kPinLocked = 0xA4;
constexpr int kSessionHandleInvalid = 0xB3;
constexpr int kTokenNotPresent = 0xE0;
constexpr int kDeviceError = 0x30;

// The PIN cache as a plain map; its revision counts the writes. One that cannot be written
// remembers what it could not forget, as PinCache does.
class MapPinCache : public PinCacheBase {
public:
    void save(const std::string& id, const tv::SecureString& pin) override {
        requireWritable();
        m_pins[id] = pin;
        m_forgotten.erase(id);
        ++m_writes;
    }
    boost::optional<tv::SecureString> load(const std::string& id) override {
        const auto entry = m_pins.find(id);
        return entry != m_pins.end() && m_forgotten.count(id) == 0
                   ? boost::optional<tv::SecureString>(entry->second)
                   : boost::none;
    }
    bool remove(const std::string& id) override {
        if (m_pins.count(id) == 0) {
            return false;
        }
        requireWritable();
        m_pins.erase(id);
        ++m_writes;
        return true;
    }
    std::string revision() const override { return std::to_string(m_writes); }
    void forget(const std::string& id, const tv::SecureString& pin) noexcept override {
        const boost::optional<tv::SecureString> entry = load(id);
        if (entry && *entry == pin) {
            m_writable ? static_cast<void>(remove(id)) : static_cast<void>(m_forgotten.insert(id));
        }
    }
    bool writable() override { return m_writable; }

    void requireWritable() const {
        if (!m_writable) {
            throw InternalErrorException();
        }
    }

    std::map<std::string, tv::SecureString> m_pins;
    std::set<std::string> m_forgotten;
    int m_writes = 0;
    bool m_writable = true;
};

// One token's login as the mock library keeps it.
struct FakeToken {
    std::string pin = "1111";
    bool loggedIn = false;
    bool sessionLost = false;  // pulled and put back: the device's session is gone
    bool countLow = false;     // a wrong PIN since the last right one
    // Another application's login is in force, with a module whose login state all share: a
    // login is answered "already logged in" without the PIN being checked, a logout ends it.
    bool shared = false;
    bool logoutFails = false;  // the next logout fails
    // The next change of the user PIN is taken, and then the call fails (the token pulled at
    // once, or the process killed before it could record the change).
    bool changeFailsAfter = false;
    int logins = 0;
    int logouts = 0;
};

}  // namespace

class DeviceStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ERR_clear_error();
        m_tokenRecord.serialNumber = m_serial;
        m_tokenRecord.label = m_label;
        m_tokenRecord.model = m_model;
        m_slot.token = &m_tokenRecord;
        m_slot.description = m_reader;
        ON_CALL(m_crypto, libp11()).WillByDefault(Return(&m_libp11));
        ON_CALL(m_crypto, pinCache()).WillByDefault(Return(&m_cache));
        ON_CALL(m_libp11, PKCS11_open_session(_)).WillByDefault(Return(0));
        ON_CALL(m_libp11, pkcs11_close_session(_)).WillByDefault(Return(0));
        ON_CALL(m_libp11, PKCS11_get_session_info(_)).WillByDefault(Invoke([this](PKCS11_SLOT*) {
            if (!m_token.sessionLost) {
                return 0;
            }
            ERR_libp11_error(0, kSessionHandleInvalid, __FILE__, __LINE__);
            return -1;
        }));
        ON_CALL(m_libp11, PKCS11_login(_, 0, _))
            .WillByDefault(Invoke([this](PKCS11_SLOT*, int, const char* pin) {
                ++m_token.logins;
                if (m_token.shared) {
                    return 0;
                }
                m_token.loggedIn = false;  // the library logs out before it logs in
                m_token.countLow = m_token.pin != pin;
                if (m_token.countLow) {
                    ERR_libp11_error(0, kPinIncorrect, __FILE__, __LINE__);
                    return -1;
                }
                m_token.loggedIn = true;
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_login_unchecked(_)).WillByDefault(Invoke([this](PKCS11_SLOT*) {
            return m_token.shared ? 1 : 0;
        }));
        ON_CALL(m_libp11, PKCS11_logout(_)).WillByDefault(Invoke([this](PKCS11_SLOT*) {
            if (m_token.logoutFails) {
                m_token.logoutFails = false;
                ERR_libp11_error(0, kSessionHandleInvalid, __FILE__, __LINE__);
                return -1;
            }
            ++m_token.logouts;
            m_token.loggedIn = false;
            m_token.shared = false;
            return 0;
        }));
        // The token in the slot now, as the module tells by slot id.
        ON_CALL(m_libp11, PKCS11_get_token_info_ex(_, _))
            .WillByDefault(Invoke([this](PKCS11_SLOT*, PKCS11_token_info_ex_st* out) {
                if (m_inSlot.empty()) {
                    ERR_libp11_error(0, kTokenNotPresent, __FILE__, __LINE__);
                    return -1;
                }
                *out = m_info;
                std::snprintf(out->serialNumber, sizeof out->serialNumber, "%s", m_inSlot.c_str());
                out->userPinCountLow = m_token.countLow ? 1 : 0;
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_change_pin(_, _, _))
            .WillByDefault(Invoke([this](PKCS11_SLOT*, const char* oldPin, const char* newPin) {
                m_token.countLow = m_token.pin != oldPin;  // checked whatever the login was
                if (m_token.countLow) {
                    ERR_libp11_error(0, kPinIncorrect, __FILE__, __LINE__);
                    return -1;
                }
                m_token.pin = newPin;
                if (m_token.changeFailsAfter) {
                    m_token.changeFailsAfter = false;
                    ERR_libp11_error(0, kDeviceError, __FILE__, __LINE__);
                    return -1;
                }
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_init_pin(_, _))
            .WillByDefault(Invoke([this](PKCS11_TOKEN*, const char* newPin) {
                m_token.pin = newPin;
                return 0;
            }));
        ON_CALL(m_libp11, PKCS11_format_token(_, _, _, _, _, _, _))
            .WillByDefault(Invoke([this](PKCS11_SLOT*, const char*, size_t, const char* userPin,
                                         size_t userPinLength, const char*, size_t) {
                m_token.pin.assign(userPin, userPinLength);
                m_token.loggedIn = false;
                return 0;
            }));
    }

    std::unique_ptr<Pkcs11Device> makeDevice(boost::optional<std::string> kept = boost::none) {
        boost::optional<tv::SecureString> pin;
        if (kept) {
            pin = tv::SecureString(*kept);
        }
        return std::make_unique<Pkcs11Device>(&m_crypto, &m_slot, pin);
    }

    char m_serial[9] = "00001A2B";
    std::string m_inSlot = m_serial;
    PKCS11_token_info_ex_st m_info{};
    char m_label[6] = "Label";
    char m_model[13] = "Tavinel ONYX";
    char m_reader[32] = "SafeTech SafeTouch";
    PKCS11_token_st m_tokenRecord{};
    PKCS11_slot_st m_slot{};
    FakeToken m_token;
    MapPinCache m_cache;
    NiceMock<MockLibp11> m_libp11;
    NiceMock<MockCrypto> m_crypto;
};

TEST_F(DeviceStateTest, LoginStateMachine) {
    // Steps: "login" / "wrong" (a PIN the token refuses), "logout", "mark0"/"mark1" (a core's
    // lookup without or with its mark), "save", "remove", "change" (to "2222") / "wrongchange"
    // (from a PIN the token refuses), "init" (the administrator sets "5555"), "format" (new user
    // PIN "6666"), "elsewhere" (the token's PIN changed by someone else), "otherpage" (changed
    // to "3333" by another host's page, over the same cache), "pulled" (the token
    // pulled and put back, seen by a login check), "forgotten" / "rewritten" / "savedelsewhere"
    // (another process takes the token's PIN out of the cache / writes the cache keeping it /
    // saves the token's PIN), "shared" (another application's login is in force, and logins are
    // answered "already logged in" unchecked until a logout), "unblock", "logoutfails" (the next
    // logout fails), "changefails" / "otherpagefails" (a change, by this page or another host's,
    // that the token takes before the call fails), "replaced" (the cache deleted and made anew).
    // The expected outcome lists, after all steps, the token's login,
    // the device's, its cache state, the kept PIN, the cache's entry (null: none), the token
    // logins asked for and the error code of the last step.
    const struct {
        const char* name;
        const char* cached;  // the cache's PIN for the token at construction, or null
        const char* kept;    // the PIN carried over from an earlier enumeration, or null
        const char* steps;
        bool tokenLoggedIn;
        bool deviceLoggedIn;
        bool cachedAfter;
        const char* keptAfter;
        const char* entryAfter;
        int logins;
        int lastCode;
    } rows[] = {
        {"fresh device", nullptr, nullptr, "", false, false, false, "", nullptr, 0, 0},
        {"login keeps the PIN", nullptr, nullptr, "login", true, true, false, "1111", nullptr, 1,
         0},
        {"wrong PIN", nullptr, nullptr, "wrong", false, false, false, "", nullptr, 1, 17},
        {"logout keeps the PIN", nullptr, nullptr, "login logout", false, false, false, "1111",
         nullptr, 1, 0},
        {"lookup without mark logs out", nullptr, nullptr, "login mark0", false, false, false,
         "1111", nullptr, 1, 0},
        {"lookup with mark logs back in", nullptr, nullptr, "login mark0 mark1", true, true, false,
         "1111", nullptr, 2, 0},
        {"mark with no PIN does nothing", nullptr, nullptr, "mark1", false, false, false, "",
         nullptr, 0, 0},
        // The refused kept PIN is forgotten: no lookup tries it again.
        {"PIN changed elsewhere", nullptr, nullptr, "login mark0 elsewhere mark1 mark1", false,
         false, false, "", nullptr, 2, 0},
        {"kept PIN from before", nullptr, "1111", "mark1", true, true, false, "1111", nullptr, 1,
         0},
        {"cached PIN logs in", "1111", nullptr, "", true, true, true, "1111", "1111", 1, 0},
        {"cached stays logged in", "1111", nullptr, "logout mark0", true, true, true, "1111",
         "1111", 1, 0},
        {"wrong cached PIN removes itself", "9999", nullptr, "", false, false, false, "", nullptr,
         1, 0},
        // Saving gives the kept PIN to the token first.
        {"save then lookups", nullptr, nullptr, "login save mark0", true, true, true, "1111",
         "1111", 2, 0},
        {"remove then lookup", nullptr, nullptr, "login save remove mark0", false, false, false,
         "1111", nullptr, 2, 0},
        {"a stale kept PIN is never saved", nullptr, nullptr, "login elsewhere save", false, false,
         false, "", nullptr, 2, 17},
        {"change while logged out", nullptr, nullptr, "change", true, true, false, "2222", nullptr,
         1, 0},
        {"change of a cached PIN", "1111", nullptr, "change", true, true, true, "2222", "2222", 2,
         0},
        {"change follows an entry another process saved", nullptr, nullptr, "savedelsewhere change",
         true, true, true, "2222", "2222", 1, 0},
        {"init follows the entry", nullptr, nullptr, "savedelsewhere init", false, false, false, "",
         "5555", 0, 0},
        {"format follows the entry", nullptr, nullptr, "login savedelsewhere format mark1", false,
         false, false, "", "6666", 1, 0},
        // A login always asks the token, and a session that lost its login is not cached.
        {"wrong login while cached", "1111", nullptr, "wrong", false, false, false, "1111", "1111",
         2, 17},
        {"changePin refused ends the cached login", "1111", nullptr, "wrongchange", false, false,
         false, "1111", "1111", 2, 17},
        {"a login after it asks the token", "1111", nullptr, "wrongchange wrong", false, false,
         false, "1111", "1111", 3, 17},
        {"pulled and put back", "1111", nullptr, "pulled mark0", false, false, false, "1111",
         "1111", 1, 0},
        // A PIN change through another host's page is known without a try.
        {"a PIN another page changed is not tried", nullptr, nullptr, "login mark0 otherpage mark1",
         false, false, false, "", nullptr, 2, 8},
        {"a carried PIN another page changed is not tried", nullptr, "1111", "otherpage mark1",
         false, false, false, "", nullptr, 1, 8},
        {"the cache follows another page's change", "1111", nullptr, "otherpage", true, true, true,
         "1111", "3333", 3, 0},
        {"a refused kept PIN leaves the cache too", nullptr, nullptr,
         "login save elsewhere wrongchange rightelsewhere mark1", false, false, false, "", nullptr,
         4, 8},
        {"removed by another process", "1111", nullptr, "forgotten mark0", false, false, false,
         "1111", nullptr, 1, 0},
        {"removed elsewhere, a core's mark keeps it", "1111", nullptr, "forgotten mark1", true,
         true, false, "1111", nullptr, 1, 0},
        {"cache written elsewhere", "1111", nullptr, "rewritten mark0", true, true, true, "1111",
         "1111", 1, 0},
        // A PIN changed outside the plug-ins leaves a stale entry ("stale"). A cache that cannot
        // lose it ("readonly") is tried by one listing ("remake") of this process, and by none
        // while the token counts a wrong PIN; a right PIN shows it stale without a try.
        {"a stale entry the cache cannot lose is tried once", nullptr, nullptr,
         "stale readonly remake remake remake", false, false, false, "", "9999", 1, 0},
        {"no stale entry tried after a wrong PIN", nullptr, nullptr, "stale readonly wrong remake",
         false, false, false, "", "9999", 1, 0},
        {"a right PIN forgets a stale entry", nullptr, nullptr, "stale login remake", false, false,
         false, "1111", nullptr, 1, 0},
        // No saved PIN is tried while the token counts a wrong PIN ("countlow": another host's
        // copy refused; "rightelsewhere": a right PIN given elsewhere), whether the cache can be
        // written ("writable"; "otherprocess": a process that never saw the refusal) or not.
        {"no cached PIN tried after a wrong PIN", "1111", nullptr, "wrong remake", false, false,
         false, "1111", "1111", 2, 0},
        {"a stale entry is not tried again once the cache has room", nullptr, nullptr,
         "stale readonly remake writable otherprocess remake", false, false, false, "", "9999", 1,
         0},
        {"a kept PIN is not tried after another host's refused copy", nullptr, "1111",
         "elsewhere countlow mark1", false, false, false, "", nullptr, 0, 8},
        {"a saved PIN carried past a refused entry is not tried", nullptr, nullptr,
         "login save readonly elsewhere countlow remake mark1", true, false, true, "", "1111", 2,
         8},
        // A refused kept PIN leaves a new stamp: another host's copy of it is not tried.
        {"a refused kept PIN spares the other hosts' copies", nullptr, "1111",
         "elsewhere mark1 rightelsewhere otherkept mark1", false, false, false, "", nullptr, 1, 8},
        // A login taken as one already in force: the token never saw the PIN, so it is never
        // saved, taken as the cache's entry, tried unasked, or taken as the token's PIN.
        {"a PIN the token did not check is never saved", nullptr, nullptr, "shared wrong save",
         true, true, false, "0000", nullptr, 2, 93},
        {"an unchecked answer is no cached login", nullptr, nullptr, "stale shared remake", true,
         false, true, "", "9999", 1, 0},
        {"an unchecked PIN makes the cache forget nothing", "1111", nullptr, "shared wrong", true,
         true, false, "0000", "1111", 2, 0},
        {"an unchecked PIN is never tried unasked", nullptr, nullptr, "shared wrong mark0 mark1",
         false, false, false, "", nullptr, 1, 8},
        // An unblock ends the token's count of wrong PINs: like a change, it waits for a writable
        // cache and leaves a new stamp; a change's stamp is left before the logout can fail.
        {"unblock waits for a writable cache", nullptr, nullptr, "readonly unblock", false, false,
         false, "", nullptr, 0, 90},
        {"a PIN kept before an unblock is not tried", nullptr, nullptr, "unblock otherkept mark1",
         false, false, false, "", nullptr, 0, 8},
        {"init stamps before its logout fails", nullptr, "1111", "logoutfails init mark1", false,
         false, false, "", nullptr, 0, 0},
        // A change is recorded before the token is asked: whatever becomes of the call, no copy
        // of the PIN from before is tried unasked.
        {"a change that fails after the token took it spares the PINs kept before", nullptr,
         nullptr, "login mark0 otherpagefails mark1", false, false, false, "", nullptr, 2, 8},
        {"a change that fails after the token took it leaves no entry to try", "1111", nullptr,
         "changefails remake", false, false, false, "1111", nullptr, 2, 0},
        // A kept PIN stands for the cache it was stamped in.
        {"a PIN kept before a change is not tried in a cache made anew", nullptr, nullptr,
         "login mark0 otherpage replaced mark1", false, false, false, "", nullptr, 2, 8},
        // An old PIN a login already in force let through, refused by the change itself, is
        // forgotten and ends the page's login; the cache keeps what it held.
        {"a PIN the change refused is never given again", nullptr, nullptr,
         "shared wrongchange save", true, false, true, "", nullptr, 1, 19},
        {"a change refused after an unchecked login leaves the entry", "1111", nullptr,
         "shared wrongchange", true, false, true, "", "1111", 2, 17},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_token = FakeToken();
        m_cache.m_pins.clear();
        m_cache.m_forgotten.clear();
        m_cache.m_writable = true;
        if (row.cached != nullptr) {
            m_cache.save(m_serial, tv::SecureString(std::string(row.cached)));
        }
        auto device =
            makeDevice(row.kept != nullptr ? boost::optional<std::string>(row.kept) : boost::none);
        std::vector<std::string> steps;
        boost::split(steps, std::string(row.steps), boost::is_any_of(" "),
                     boost::token_compress_on);
        int code = 0;
        for (const std::string& step : steps) {
            code = codeOf([&] {
                if (step == "login") {
                    device->login("1111");
                } else if (step == "wrong") {
                    device->login("0000");
                } else if (step == "logout") {
                    device->logout();
                } else if (step == "mark0" || step == "mark1") {
                    device->updateState(step == "mark1");
                } else if (step == "save") {
                    device->savePin();
                } else if (step == "remove") {
                    device->removePin();
                } else if (step == "change") {
                    device->changePin(m_token.pin, "2222");
                } else if (step == "wrongchange") {
                    device->changePin("0000", "2222");
                } else if (step == "shared") {
                    m_token.shared = true;
                    m_token.loggedIn = true;
                } else if (step == "unblock") {
                    device->unblockUserPin("87654321");
                } else if (step == "logoutfails") {
                    m_token.logoutFails = true;
                } else if (step == "init") {
                    device->initPin("87654321", "5555");
                } else if (step == "format") {
                    device->format(tv::SecureString(std::string("87654321")),
                                   tv::SecureString(std::string("6666")), "L");
                } else if (step == "elsewhere") {
                    m_token.pin = "3333";
                } else if (step == "otherpage") {
                    makeDevice()->changePin(m_token.pin, "3333");
                } else if (step == "changefails") {
                    m_token.changeFailsAfter = true;
                    device->changePin(m_token.pin, "2222");
                } else if (step == "otherpagefails") {
                    m_token.changeFailsAfter = true;
                    makeDevice()->changePin(m_token.pin, "3333");
                } else if (step == "replaced") {
                    m_cache.m_pins.clear();
                    m_cache.m_forgotten.clear();
                    ++m_cache.m_writes;
                } else if (step == "pulled") {
                    m_token.loggedIn = false;
                    m_token.sessionLost = true;
                    device->isLoggedIn();
                } else if (step == "forgotten") {
                    m_cache.m_pins.erase(m_serial);
                    ++m_cache.m_writes;
                } else if (step == "rewritten") {
                    ++m_cache.m_writes;
                } else if (step == "savedelsewhere") {
                    m_cache.save(m_serial, tv::SecureString(m_token.pin));
                } else if (step == "stale") {
                    m_cache.save(m_serial, tv::SecureString(std::string("9999")));
                } else if (step == "readonly") {
                    m_cache.m_writable = false;
                } else if (step == "writable") {
                    m_cache.m_writable = true;
                } else if (step == "otherprocess") {
                    m_cache.m_forgotten.clear();
                } else if (step == "countlow") {
                    m_token.countLow = true;
                } else if (step == "rightelsewhere") {
                    m_token.countLow = false;
                } else if (step == "otherkept") {
                    device->close();
                    device = makeDevice(std::string("1111"));
                } else if (step == "remake") {
                    // A listing: the device made again, carrying the PIN it kept.
                    const std::string kept = device->pin().c_str();
                    device->close();
                    device =
                        makeDevice(kept.empty() ? boost::none : boost::optional<std::string>(kept));
                }
            });
        }
        EXPECT_EQ(m_token.loggedIn, row.tokenLoggedIn);
        EXPECT_EQ(device->isLoggedIn(), row.deviceLoggedIn);
        EXPECT_EQ(std::string(device->pin().c_str()), row.keptAfter);
        const auto entry = m_cache.m_pins.find(m_serial);
        EXPECT_EQ(
            entry != m_cache.m_pins.end() ? boost::optional<std::string>(entry->second.c_str())
                                          : boost::none,
            row.entryAfter != nullptr ? boost::optional<std::string>(row.entryAfter) : boost::none);
        EXPECT_EQ(m_token.logins, row.logins);
        EXPECT_EQ(code, row.lastCode);
        // Logged in through the cache: a lookup without a mark leaves the token logged in.
        device->updateState(false);
        EXPECT_EQ(m_token.loggedIn, row.cachedAfter);
        ERR_clear_error();
    }
}

// An empty PIN, or one outside the lengths the token advertised at the listing, is refused with
// the token's own "PIN length" code before the library sees a login. A token that names no
// longest PIN is not held to one; a token that takes its PIN on the device is left to ask for it.
// A host that could not open the user's cache cannot see another host's PIN change through it:
// the PIN its page gave is not tried again unasked, whereas without a cache anywhere (no home
// folder, nothing shared) it is, once.
TEST_F(DeviceStateTest, AHostWithoutTheUsersCacheTriesNoKeptPin) {
    for (const auto reason : {EmptyPinCache::Reason::unusable, EmptyPinCache::Reason::noPlace}) {
        const bool shared = reason == EmptyPinCache::Reason::unusable;
        SCOPED_TRACE(shared ? "cache not opened" : "no cache anywhere");
        EmptyPinCache cache(reason);
        ON_CALL(m_crypto, pinCache()).WillByDefault(Return(&cache));
        m_token = FakeToken();
        auto device = makeDevice();
        device->login("1111");
        device->updateState(false);
        const int code = codeOf([&] { device->updateState(true); });
        EXPECT_EQ(m_token.logins, shared ? 1 : 2);
        EXPECT_EQ(code, shared ? 8 : 0);
        EXPECT_EQ(m_token.loggedIn, !shared);
        ON_CALL(m_crypto, pinCache()).WillByDefault(Return(&m_cache));
    }
}

TEST_F(DeviceStateTest, PinsOutsideTheTokensRangeNeverReachIt) {
    m_tokenRecord.minPinLength = 4;
    m_tokenRecord.maxPinLength = 6;
    auto device = makeDevice();
    {
        EXPECT_CALL(m_libp11, PKCS11_login(_, _, _)).Times(0);
        for (const std::string pin : {"", "111", "1111111"}) {
            SCOPED_TRACE(pin);
            EXPECT_EQ(codeOf([&] { device->login(pin); }), 16);
            EXPECT_EQ(codeOf([&] { device->changePin(pin, "2222"); }), 16);
            EXPECT_EQ(codeOf([&] { device->changePin("1111", pin); }), 16);
            EXPECT_EQ(codeOf([&] { device->initPin(pin, "2222"); }), 16);
            EXPECT_EQ(codeOf([&] { device->initPin("1111", pin); }), 16);
            EXPECT_EQ(codeOf([&] { device->unblockUserPin(pin); }), 16);
        }
    }
    ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    // The bounds themselves reach the token.
    EXPECT_EQ(codeOf([&] { device->login("111111"); }), 17);
    EXPECT_EQ(codeOf([&] { device->login("1111"); }), 0);
    EXPECT_EQ(m_token.logins, 2);
    m_tokenRecord.maxPinLength = 0;
    device = makeDevice();
    EXPECT_EQ(codeOf([&] { device->changePin("1111", std::string(40, '2')); }), 0);
    m_tokenRecord.protectedAuthenticationPath = 1;
    device = makeDevice();
    EXPECT_EQ(codeOf([&] { device->login(""); }), 17);
    EXPECT_EQ(m_token.logins, 4);
}

TEST_F(DeviceStateTest, DestroyingLogsOutUnlessCachedAndClosesOnce) {
    {
        auto device = makeDevice();
        device->login("1111");
        EXPECT_CALL(m_libp11, pkcs11_close_session(_)).Times(1);
        device->close();
        EXPECT_FALSE(m_token.loggedIn);
        device->close();
    }
    ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    m_token = FakeToken();
    m_cache.save(m_serial, tv::SecureString(std::string("1111")));
    {
        auto device = makeDevice();
        EXPECT_TRUE(m_token.loggedIn);
    }
    EXPECT_TRUE(m_token.loggedIn);  // the cache's purpose: it stays logged in
    // A token that went away: the destructor reports nothing.
    ON_CALL(m_libp11, pkcs11_close_session(_)).WillByDefault(Invoke([](PKCS11_SLOT*) {
        ERR_libp11_error(0, kSessionHandleInvalid, __FILE__, __LINE__);
        return -1;
    }));
    m_cache.m_pins.clear();
    {
        auto device = makeDevice();
        device->login("1111");
        EXPECT_EQ(codeOf([&] { device->close(); }), 24);
    }
    { auto device = makeDevice(); }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(DeviceStateTest, ALostSessionIsToldApartByTheLibrarysError) {
    const struct {
        const char* name;
        std::function<void()> raise;
        int code;  // 0: reported as not logged in
    } rows[] = {
        {"no error at all", [] {}, InvalidSessionException::kCode},
        {"another library's error", [] { ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT); },
         InvalidSessionException::kCode},
        {"PIN locked", [] { ERR_libp11_error(0, kPinLocked, __FILE__, __LINE__); }, 18},
        {"session gone", [] { ERR_libp11_error(0, kSessionHandleInvalid, __FILE__, __LINE__); }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        m_token = FakeToken();
        auto device = makeDevice();
        device->login("1111");
        EXPECT_CALL(m_libp11, PKCS11_get_session_info(_)).WillOnce(Invoke([&](PKCS11_SLOT*) {
            row.raise();
            return -1;
        }));
        bool loggedIn = true;
        EXPECT_EQ(codeOf([&] { loggedIn = device->isLoggedIn(); }), row.code);
        EXPECT_FALSE(loggedIn && row.code == 0);
        // Either way the device no longer believes in its login.
        EXPECT_FALSE(device->isLoggedIn());
        ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
        ERR_clear_error();
    }
}

// The device's record and the cache's entry are those of the token listed in the slot: after
// another token was put in (or none), every answer and action that would not go through the
// device's session (which went with its token) fails as that session does, and nothing reaches
// the cache or the other token.
TEST_F(DeviceStateTest, AnotherTokenInTheSlotIsNeitherAnsweredForNorActedOn) {
    m_cache.save(m_serial, tv::SecureString(std::string("1111")));
    auto device = makeDevice();
    const int writes = m_cache.m_writes;
    const std::function<void()> calls[] = {
        [&] { device->removePin(); },
        [&] { device->label(); },
        [&] { device->model(); },
        [&] { device->deviceType(); },
        [&] { device->pins(); },
        [&] { device->features(); },
        [&] { device->speed(); },
        [&] { device->freeMemory(); },
        [&] { device->fkn(); },
        [&] { device->mechanisms(); },
        [&] { device->isGostVkoSupported(); },
        [&] { device->journal(); },
        [&] { device->enumerateCertificates(1); },
        [&] { device->certificate("00:11"); },
        [&] { device->enumerateBinaryFiles(); },
        [&] { device->readBinaryFile("f"); },
        [&] {
            device->format(tv::SecureString(std::string("87654321")),
                           tv::SecureString(std::string("6666")), "L");
        },
    };
    EXPECT_CALL(m_libp11, PKCS11_format_token(_, _, _, _, _, _, _)).Times(0);
    EXPECT_CALL(m_libp11, PKCS11_get_journal(_, _, _)).Times(0);
    EXPECT_CALL(m_libp11, PKCS11_get_mechanisms(_, _)).Times(0);
    EXPECT_CALL(m_libp11, PKCS11_get_mechanism_info(_, _, _)).Times(0);
    EXPECT_CALL(m_libp11, PKCS11_enum_certs(_, _, _)).Times(0);
    EXPECT_CALL(m_libp11, PKCS11_enum_data_objects(_, _, _)).Times(0);
    for (const auto& slot : {std::make_pair("00009999", 24), std::make_pair("", 3)}) {
        m_inSlot = slot.first;
        for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
            EXPECT_EQ(codeOf(calls[i]), slot.second) << "call " << i << " slot " << slot.first;
        }
    }
    EXPECT_EQ(m_cache.m_writes, writes);
    ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    // The listed token back in its slot: its entry is the device's again.
    m_inSlot = m_serial;
    EXPECT_TRUE(device->pins().isPinCached);
    EXPECT_TRUE(device->removePin());
    EXPECT_FALSE(device->pins().isPinCached);
}

TEST_F(DeviceStateTest, InformationTheSoftwareTokenCannotShow) {
    PKCS11_token_info_ex_st& info = m_info;
    PKCS11_hw_feature_info hardware{};
    ON_CALL(m_libp11, PKCS11_get_hw_feature_info(_, _))
        .WillByDefault(Invoke([&](PKCS11_SLOT*, PKCS11_hw_feature_info* out) {
            *out = hardware;
            return 0;
        }));
    auto device = makeDevice();

    // Reader names: only this one exactly, in any letter case.
    const struct {
        const char* reader;
        int formats;
    } readers[] = {{"SafeTech SafeTouch", 17},
                   {"SAFETECH SAFETOUCH", 17},
                   {"SafeTech SafeTouch 2", 1},
                   {"Other", 1}};
    for (const auto& reader : readers) {
        std::strcpy(m_reader, reader.reader);
        EXPECT_EQ(device->formats(), reader.formats) << reader.reader;
    }

    // Speed classes by (type, flags, hardware major, revision).
    const struct {
        uint32_t type, flags, hardwareMajor, revision;
        unsigned long speed;
    } speeds[] = {
        {1, 0, 67, 31, 5},    {1, 0, 67, 33, 3},    {1, 0, 67, 32, 5}, {9, 0, 59, 30, 5},
        {105, 0, 65, 29, 3},  {2, 0, 67, 31, 0},    {2, 0, 54, 0, 1},  {2, 0x80, 20, 23, 4},
        {2, 0x80, 20, 24, 5}, {1, 0x80, 138, 1, 1}, {1, 0, 70, 40, 3},
    };
    for (const auto& row : speeds) {
        info = PKCS11_token_info_ex_st{};
        info.type = row.type;
        info.flags = row.flags;
        info.hardwareMajor = row.hardwareMajor;
        info.revision = row.revision;
        EXPECT_EQ(device->speed(), row.speed)
            << row.type << " " << row.flags << " " << row.hardwareMajor << " " << row.revision;
    }

    // Features from the extended information and the hardware-feature record.
    const struct {
        uint32_t smMode;
        uint32_t interfaces;
        uint32_t bio;
        uint32_t smType;
        uint32_t interfacesOut;
    } featureRows[] = {{1, 0xFF, 7, 0, 0xBF}, {2, 0x40, 0, 1, 0}, {3, 1, 1, 2, 1},
                       {255, 0, 0, 3, 0},     {0, 0, 0, 4, 0},    {4, 0, 0, 4, 0}};
    for (const auto& row : featureRows) {
        hardware = PKCS11_hw_feature_info{};
        hardware.smMode = row.smMode;
        hardware.interfaces = row.interfaces;
        hardware.bio = row.bio;
        hardware.fkn = 1;
        info = PKCS11_token_info_ex_st{};
        info.flags = 0x400 | 0x200 | 0x80;
        info.revision = 31;
        const Pkcs11DeviceBase::Features features = device->features();
        EXPECT_EQ(features.smType, row.smType) << row.smMode;
        EXPECT_EQ(features.interfaces, row.interfacesOut) << row.interfaces;
        EXPECT_EQ(features.bio, row.bio != 0 ? 1u : 0u);
        EXPECT_TRUE(features.journal && features.confirmation && features.flashDrive);
        EXPECT_FALSE(features.rtc || features.vendorModelName);
        EXPECT_TRUE(device->fkn());
    }

    // A token with no mechanisms still has what the plug-in computes in software.
    ON_CALL(m_libp11, PKCS11_get_mechanisms(_, _)).WillByDefault(Return(0));
    const Pkcs11DeviceBase::Mechanisms mechanisms = device->mechanisms();
    EXPECT_EQ(mechanisms.cipherSupported, 0x1Cu);
    EXPECT_EQ(mechanisms.hashSupported, 0x78u);
    EXPECT_EQ(mechanisms.cipherHardware | mechanisms.hashHardware | mechanisms.signSupported |
                  mechanisms.signHardware | mechanisms.keyExchangeSupported |
                  mechanisms.keyExchangeHardware,
              0u);
}

TEST_F(DeviceStateTest, GostKeyAgreementInHardware) {
    // Per mechanism: the library's result (0x70: the token does not know it) and CKF_HW.
    const struct {
        const char* name;
        std::map<CK_MECHANISM_TYPE, std::pair<int, bool>> answers;
        int code;  // 0: the answer below
        bool supported;
    } rows[] = {
        {"standard derive in hardware", {{CKM_GOSTR3410_DERIVE, {0, true}}}, 0, true},
        {"software only, vendor one in hardware",
         {{CKM_GOSTR3410_DERIVE, {0, false}}, {0xD4321007, {0, true}}},
         0,
         true},
        {"none known", {}, 0, false},
        {"last one in hardware", {{0xD4321038, {0, true}}}, 0, true},
        {"all in software",
         {{CKM_GOSTR3410_DERIVE, {0, false}}, {0xD4321038, {0, false}}},
         0,
         false},
        {"a failure", {{CKM_GOSTR3410_DERIVE, {0x30, false}}}, 26, false},
    };
    auto device = makeDevice();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_CALL(m_libp11, PKCS11_get_mechanism_info(_, _, _))
            .WillRepeatedly(Invoke(
                [&](PKCS11_SLOT*, CK_MECHANISM_TYPE mechanism, PKCS11_mechanism_info_st* info) {
                    const auto answer = row.answers.find(mechanism);
                    const int result = answer != row.answers.end() ? answer->second.first : 0x70;
                    if (result != 0) {
                        ERR_libp11_error(0, result, __FILE__, __LINE__);
                        return result;
                    }
                    info->flags = answer->second.second ? CKF_HW | CKF_DERIVE : CKF_DERIVE;
                    return 0;
                }));
        bool supported = false;
        EXPECT_EQ(codeOf([&] { supported = device->isGostVkoSupported(); }), row.code);
        EXPECT_EQ(supported, row.supported);
        EXPECT_EQ(ERR_peek_error(), 0u);
        ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    }
}

TEST_F(DeviceStateTest, DigestIsAsLongAsTheTokenReports) {
    auto device = makeDevice();
    const struct {
        Pkcs11DeviceBase::HashAlgorithm hash;
        size_t buffer;
        size_t reported;
    } rows[] = {
        {Pkcs11DeviceBase::HASH_TYPE_GOST3411_12_256, 32, 32},
        {Pkcs11DeviceBase::HASH_TYPE_SHA512, 64, 64},
        {Pkcs11DeviceBase::HASH_TYPE_SHA256, 32, 20},
        {Pkcs11DeviceBase::HASH_TYPE_SHA384, 48, 48},
        {Pkcs11DeviceBase::HASH_TYPE_MD5, 16, 16},
    };
    for (const auto& row : rows) {
        EXPECT_CALL(m_libp11, PKCS11_digest_init(_, row.hash, 1)).WillOnce(Return(0));
        EXPECT_CALL(m_libp11, PKCS11_digest_update(_, _, 3)).WillOnce(Return(0));
        EXPECT_CALL(m_libp11, PKCS11_digest_final(_, _, _))
            .WillOnce(Invoke([&](PKCS11_TOKEN*, unsigned char* out, size_t* length) {
                EXPECT_EQ(*length, row.buffer);
                std::memset(out, 0xAB, row.reported);
                *length = row.reported;
                return 0;
            }));
        const unsigned char data[] = {1, 2, 3};
        EXPECT_EQ(device->digest(data, 3, row.hash, false),
                  std::vector<unsigned char>(row.reported, 0xAB))
            << row.hash;
        ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    }
}

// The journal is read in two calls, its size and then its bytes; it comes back only as the token
// wrote it: a journal that grew between the calls (or a size past the buffer) is an error, never
// bytes padded with zeros.
TEST_F(DeviceStateTest, JournalIsOnlyWhatTheTokenWrote) {
    auto device = makeDevice();
    using Bytes = std::vector<unsigned char>;
    const struct {
        const char* name;
        size_t size;      // the first call's answer
        Bytes written;    // what the second call writes, if it is given a buffer
        size_t reported;  // the second call's answer
        bool refused;
    } rows[] = {
        {"empty", 0, {}, 0, false},
        {"three bytes", 3, {1, 2, 3}, 3, false},
        {"shrunk", 3, {1, 2}, 2, false},
        {"grew from empty", 0, {}, 5, true},
        {"past the buffer", 3, {1, 2, 3}, 5, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ERR_clear_error();
        int calls = 0;
        EXPECT_CALL(m_libp11, PKCS11_get_journal(_, _, _))
            .Times(2)
            .WillRepeatedly(Invoke([&](PKCS11_SLOT*, unsigned char* buffer, size_t* length) {
                if (++calls == 1) {
                    *length = row.size;
                    return 0;
                }
                EXPECT_EQ(*length, row.size);
                EXPECT_EQ(buffer == nullptr, row.size == 0);
                if (buffer != nullptr) {
                    std::copy(row.written.begin(), row.written.end(), buffer);
                }
                *length = row.reported;
                return 0;
            }));
        Bytes journal;
        const int code = codeOf([&] { journal = device->journal(); });
        if (row.refused) {
            EXPECT_NE(code, 0);
            EXPECT_TRUE(journal.empty());
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(journal, row.written);
        }
        ::testing::Mock::VerifyAndClearExpectations(&m_libp11);
    }
}

TEST_F(DeviceStateTest, AKeyPairWhosePublicKeyCannotBeReadIsTakenOffTheToken) {
    // The module makes the pair and then cannot give its public key: the pair goes from the
    // token again, and the generation fails with the read's error.
    auto device = makeDevice();
    PKCS11_key_st made{};
    ON_CALL(m_libp11, PKCS11_enum_keys(_, _, _)).WillByDefault(Return(0));
    EXPECT_CALL(m_libp11, PKCS11_generate_gost_key(_, _)).WillOnce(Return(0));
    EXPECT_CALL(m_libp11, PKCS11_find_key_by_id(_, _, _)).WillOnce(Return(&made));
    EXPECT_CALL(m_libp11, PKCS11_get_public_key(&made)).WillOnce(Invoke([](PKCS11_KEY*) {
        ERR_libp11_error(0, 0x30, __FILE__, __LINE__);
        return nullptr;
    }));
    EXPECT_CALL(m_libp11, PKCS11_delete_key(&made)).WillOnce(Return(0));
    const int deviceError = codeOf([] {
        ERR_libp11_error(0, 0x30, __FILE__, __LINE__);
        BOOST_THROW_EXCEPTION(OpensslException());
    });
    EXPECT_EQ(codeOf([&] {
                  device->generateKeyPair(std::string("A"), "m", {0x01},
                                          Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001, 512,
                                          {{"isExchange", false}}, {});
              }),
              deviceError);
    EXPECT_EQ(ERR_peek_error(), 0u);
}
