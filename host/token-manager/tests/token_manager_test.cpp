// The token manager over the software token: the start-up tokens, and what its listeners hear
// while tokens are inserted, removed, copied and moved between slots by softtoken-util; failures
// of a build, of the slot wait and of a listener; shut-down after the module is finalized.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/log-capture.h"
#include "pkcs11/module.h"
#include "support/soft-tokens.h"
#include "token-manager.h"

using token_testing::SoftTokenFolder;
using Manager = TokenManagerTemplate<TokenManagerHelper>;
using Token = TokenTemplate<TokenHelper>;

namespace {

struct Heard {
    std::shared_ptr<Token> token;
    TokenState state;
};

// Listens on the token signal and lets the test wait for what it heard.
class Recorder {
public:
    void operator()(const std::shared_ptr<Token>& token, TokenState state) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.push_back(Heard{token, state});
        m_changed.notify_all();
    }

    // Waits until `count` emissions have been heard in all; returns them.
    std::vector<Heard> waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_heard.size() >= count; });
        return m_heard;
    }
    // Waits until the token of `serial` has been heard in `state`; false if it never was.
    bool waitFor(const std::string& serial, TokenState state) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(m_heard.begin(), m_heard.end(), [&](const Heard& h) {
                return h.state == state && h.token->serialNumber() == serial;
            });
        });
    }
    // Forgets what was heard of the token of `serial`.
    void forget(const std::string& serial) {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.erase(
            std::remove_if(m_heard.begin(), m_heard.end(),
                           [&](const Heard& h) { return h.token->serialNumber() == serial; }),
            m_heard.end());
    }
    std::vector<Heard> heard() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_heard;
    }
    // Token objects must go before their module does.
    void clear() {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_heard.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Heard> m_heard;
};

// Waits until the log holds `needle`, however long a loaded machine takes to get there.
bool waitForLog(const LogCapture& log, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.text().find(needle) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class TokenManagerTest : public ::testing::Test {
protected:
    void SetUp() override { token_testing::useTvengine(); }

    // Module, manager and recorder; the loop started.
    void start() {
        m_module = std::make_unique<tavinel::pkcs11::Module>();
        m_manager = std::make_unique<Manager>(m_module.get());
        m_manager->connectTokenSignal([this](const std::shared_ptr<Token>& token,
                                             TokenState state) { m_recorder(token, state); });
        m_manager->startEventLoop();
    }

    void TearDown() override {
        if (m_module) {
            m_module->finalize();
        }
        m_manager.reset();
        m_recorder.clear();
        m_module.reset();
    }

    // Takes the token out of the slot for good (the shelf keeps one copy per serial only).
    void pull(int slot) {
        token_testing::run("rm -rf '" + m_folder.path() + "/slot-" + std::to_string(slot) + "'");
    }

    // What the listeners heard once every slot event before this call has been handled: the
    // software token reports slot events in order, slots of one scan in slot order, so a token
    // then put in its last slot is heard after them. That token is taken out again and what was
    // heard of it forgotten.
    std::vector<Heard> heardOnceHandled() {
        const int last = 15;
        const std::string marker = m_folder.create(last, "marker");
        EXPECT_TRUE(m_recorder.waitFor(marker, TokenState::connected)) << "marker never heard";
        pull(last);
        EXPECT_TRUE(m_recorder.waitFor(marker, TokenState::disconnected)) << "marker never gone";
        m_recorder.forget(marker);
        return m_recorder.heard();
    }

    SoftTokenFolder m_folder;
    Recorder m_recorder;
    std::unique_ptr<tavinel::pkcs11::Module> m_module;
    std::unique_ptr<Manager> m_manager;
};

TEST_F(TokenManagerTest, StartUpTokensWithoutEmission) {
    const std::string first = m_folder.create(0, "first");
    const std::string second = m_folder.create(4, "second");
    tavinel::pkcs11::Module module;
    const LogCapture log;
    Manager manager(&module);
    const auto tokens = manager.tokens();
    ASSERT_EQ(tokens.size(), 2u);
    std::set<std::string> serials{tokens[0]->serialNumber(), tokens[1]->serialNumber()};
    EXPECT_EQ(serials, (std::set<std::string>{first, second}));
    // One attach line per token.
    const std::string text = log.text();
    EXPECT_NE(text.find("Detect attaching of Tavinel ONYX"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    // A manager whose loop never started is destroyed at once.
}

TEST_F(TokenManagerTest, InsertRemoveAndReinsert) {
    start();
    EXPECT_TRUE(m_manager->tokens().empty());

    const std::string serial = m_folder.create(2, "inserted");
    auto heard = m_recorder.waitFor(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].state, TokenState::connected);
    EXPECT_EQ(heard[0].token->serialNumber(), serial);
    ASSERT_EQ(m_manager->tokens().size(), 1u);
    EXPECT_EQ(m_manager->tokens()[0], heard[0].token);

    m_folder.util("remove --slot 2");
    heard = m_recorder.waitFor(2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].state, TokenState::disconnected);
    EXPECT_EQ(heard[1].token, heard[0].token);
    EXPECT_TRUE(m_manager->tokens().empty());

    m_folder.util("insert --slot 2 --serial " + serial);
    heard = m_recorder.waitFor(3);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].state, TokenState::connected);
    EXPECT_NE(heard[2].token, heard[0].token);
    EXPECT_EQ(heard[2].token->serialNumber(), serial);
    EXPECT_EQ(heardOnceHandled().size(), 3u);
}

TEST_F(TokenManagerTest, MovedTokenIsRetiredFromItsOldSlot) {
    const std::string serial = m_folder.create(0, "moving");
    start();
    const auto startUp = m_manager->tokens();
    ASSERT_EQ(startUp.size(), 1u);

    // The token shows in slot 3 before slot 0 reports it gone.
    m_folder.copyToken(0, 3);
    const auto heard = m_recorder.waitFor(2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].state, TokenState::disconnected);
    EXPECT_EQ(heard[0].token, startUp[0]);
    EXPECT_EQ(heard[1].state, TokenState::connected);
    EXPECT_EQ(heard[1].token->serialNumber(), serial);
    ASSERT_EQ(m_manager->tokens().size(), 1u);
    EXPECT_EQ(m_manager->tokens()[0], heard[1].token);

    // The later removal from slot 0 finds nothing held there.
    m_folder.util("remove --slot 0");
    EXPECT_EQ(heardOnceHandled().size(), 2u);
    ASSERT_EQ(m_manager->tokens().size(), 1u);
    EXPECT_EQ(m_manager->tokens()[0], heard[1].token);

    // Pulling it from slot 3 retires the one object held.
    pull(3);
    const auto after = m_recorder.waitFor(3);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].state, TokenState::disconnected);
    EXPECT_EQ(after[2].token, heard[1].token);
    EXPECT_TRUE(m_manager->tokens().empty());
}

// The same token in two slots at start-up: one object, and both tables agree, so removing the
// token's slots retires exactly that object.
TEST_F(TokenManagerTest, SameTokenInTwoSlotsAtStartIsHeldOnce) {
    const std::string serial = m_folder.create(0, "twice");
    m_folder.copyToken(0, 1);
    start();
    const auto tokens = m_manager->tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0]->serialNumber(), serial);

    pull(0);
    pull(1);
    const auto heard = m_recorder.waitFor(1);
    ASSERT_EQ(heardOnceHandled().size(), 1u);
    EXPECT_EQ(heard[0].state, TokenState::disconnected);
    EXPECT_EQ(heard[0].token, tokens[0]);
    EXPECT_TRUE(m_manager->tokens().empty());
}

TEST_F(TokenManagerTest, FailedBuildIsLoggedAndNotSignalled) {
    // Counted from C_Initialize: no token at start, so the first token built fails.
    setenv("TV_SOFTTOKEN_FAULTS", "C_EX_ProfileControl:1:0x30", 1);
    const LogCapture log;
    start();
    const std::string serial = m_folder.create(5, "failing");
    EXPECT_TRUE(waitForLog(log, "PKCS11: CKR_DEVICE_ERROR")) << log.text();
    EXPECT_TRUE(heardOnceHandled().empty());
    EXPECT_TRUE(m_manager->tokens().empty());

    // Its removal finds no entry: no emission. Inserted again, it builds.
    m_folder.util("remove --slot 5");
    EXPECT_TRUE(heardOnceHandled().empty());
    m_folder.util("insert --slot 5 --serial " + serial);
    const auto heard = m_recorder.waitFor(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].state, TokenState::connected);
    EXPECT_EQ(heard[0].token->serialNumber(), serial);
}

TEST_F(TokenManagerTest, FailedWaitIsLoggedAndWatchingGoesOn) {
    setenv("TV_SOFTTOKEN_FAULTS", "C_WaitForSlotEvent:2:0x30", 1);
    const LogCapture log;
    start();
    const std::string serial = m_folder.create(1, "after-failure");
    const auto heard = m_recorder.waitFor(1);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].token->serialNumber(), serial);
    // Two failures in a row are told once.
    const std::string text = log.text();
    const auto first = text.find("PKCS11: CKR_DEVICE_ERROR");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("PKCS11: CKR_DEVICE_ERROR", first + 1), std::string::npos) << text;
}

TEST_F(TokenManagerTest, ThrowingListenerIsLoggedAndWatchingGoesOn) {
    const LogCapture log;
    start();
    std::atomic<int> calls{0};
    m_manager->connectTokenSignal([&calls](const std::shared_ptr<Token>&, TokenState) {
        ++calls;
        throw std::runtime_error("listener refuses");
    });
    const std::string serial = m_folder.create(6, "listened");
    m_recorder.waitFor(1);
    m_folder.util("remove --slot 6");
    const auto heard = m_recorder.waitFor(2);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].state, TokenState::disconnected);
    EXPECT_EQ(heardOnceHandled().size(), 2u);
    // Listeners run under the manager's lock, so the throwing one is done with the marker's two
    // emissions once the manager answers.
    EXPECT_TRUE(m_manager->tokens().empty());
    EXPECT_EQ(calls, 4);
    EXPECT_NE(log.text().find("listener refuses"), std::string::npos);
}

TEST_F(TokenManagerTest, DestroyedAfterFinalizeWithoutErrorLine) {
    m_folder.create(0, "held");
    start();
    const LogCapture log;
    const std::weak_ptr<Token> held = m_manager->tokens().at(0);
    m_module->finalize();
    m_manager.reset();
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(log.text(), "");
    m_module.reset();
}

}  // namespace
