// TokenManagerTemplate: the start-up tokens, the slot-event loop and the token signal.
#include "token-manager.h"

#include <thread>
#include <utility>

#include "log/log-lines.h"
#include "logger.h"
#include "pkcs11/exceptions.h"
#include "token-identity.h"
#include "tv/pkcs11_function_list.h"

namespace {

constexpr std::size_t kBucketHint = 10;

}  // namespace

template <typename Helper>
TokenManagerTemplate<Helper>::TokenManagerTemplate(Module* module)
    : m_module(module),
      m_slotsByToken(
          kBucketHint,
          [](const std::shared_ptr<Token>& token) { return tokenIdentityHash(*token); },
          [](const std::shared_ptr<Token>& a, const std::shared_ptr<Token>& b) {
              return tokenIdentityEqual(*a, *b);
          }) {
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::shared_ptr<Slot>& slot : m_module->slots(true)) {
        try {
            auto token = std::make_shared<Token>(m_module, slot->token());
            logTokenAttach(token->attachInfo());
            enter(slot, token);
        } catch (const tavinel::pkcs11::Pkcs11Exception& e) {
            // A token pulled since its slot was read is left out as one never there.
            if (!tavinel::pkcs11::saysSlotGone(e)) {
                TVLOG(error) << e.what();
            }
        }
    }
}

template <typename Helper>
TokenManagerTemplate<Helper>::~TokenManagerTemplate() {
    if (!m_eventLoopTask.valid()) {
        return;
    }
    try {
        m_eventLoopTask.get();
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    } catch (...) {
        TVLOG(error) << "The token event loop failed";
    }
}

template <typename Helper>
void TokenManagerTemplate<Helper>::startEventLoop() {
    m_eventLoopTask = std::async(std::launch::async, [this] { eventLoop(); });
}

template <typename Helper>
std::vector<std::shared_ptr<typename Helper::Token>> TokenManagerTemplate<Helper>::tokens() const {
    const std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::shared_ptr<Token>> result;
    result.reserve(m_tokensBySlot.size());
    for (const auto& entry : m_tokensBySlot) {
        result.push_back(entry.second);
    }
    return result;
}

template <typename Helper>
boost::signals2::connection TokenManagerTemplate<Helper>::connectTokenSignal(
    const TokenSignal::slot_type& listener) {
    return m_tokenSignal.connect(listener, boost::signals2::at_back);
}

// One failing wait or one failing event must not end token watching for the rest of the
// process: each is logged and the loop goes on. Only finalizing the module, or a module refused
// for its events, ends it.
template <typename Helper>
void TokenManagerTemplate<Helper>::eventLoop() {
    std::string lastWaitFailure;
    bool pacing = false;
    for (;;) {
        std::shared_ptr<Slot> slot;
        try {
            slot = m_module->waitForSlotEvent();
            lastWaitFailure.clear();
        } catch (const tavinel::pkcs11::CryptokiNotInitializedException&) {
            return;
        } catch (const tavinel::pkcs11::ModuleAnswerException& e) {
            // Events without end: the module is refused, said once; watching it again would
            // only spin on its answers. The tokens present stay.
            TVLOG(error) << e.what();
            return;
        } catch (const std::exception& e) {
            // A module that keeps failing is told once, not at every retry.
            if (lastWaitFailure != e.what()) {
                lastWaitFailure = e.what();
                TVLOG(error) << e.what();
            }
            std::this_thread::sleep_for(Helper::kWaitRetryPause);
            continue;
        }
        bool changed = true;
        try {
            changed = handleSlotEvent(slot);
        } catch (const std::exception& e) {
            TVLOG(error) << e.what();
        } catch (...) {
            TVLOG(error) << "A token event failed";
        }
        // An event after which the slot holds what it held (a module that answers every wait at
        // once) would spin the loop: the next wait comes after the pause, said once a run.
        if (!changed) {
            if (!pacing) {
                pacing = true;
                TVLOG(warning) << tv::p11::moduleFault(
                    tv::p11::moduleFile(m_module->functionList()),
                    "C_WaitForSlotEvent answered an event that changed no slot: its waits are "
                    "paced until an event changes one");
            }
            std::this_thread::sleep_for(Helper::kWaitRetryPause);
        } else {
            pacing = false;
        }
    }
}

template <typename Helper>
bool TokenManagerTemplate<Helper>::eventLoopRunning() const {
    return m_eventLoopTask.valid() &&
           m_eventLoopTask.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

template <typename Helper>
bool TokenManagerTemplate<Helper>::handleSlotEvent(const std::shared_ptr<Slot>& slot) {
    const std::lock_guard<std::mutex> lock(m_mutex);

    std::shared_ptr<Token> old;
    const auto held = m_tokensBySlot.find(slot);
    if (held != m_tokensBySlot.end()) {
        old = held->second;
        m_tokensBySlot.erase(held);
        const auto entry = m_slotsByToken.find(old);
        if (entry != m_slotsByToken.end() && entry->second == slot) {
            m_slotsByToken.erase(entry);
        }
        emit(old, TokenState::disconnected);
    }

    if (!slot->token()) {
        return old != nullptr;
    }
    std::shared_ptr<Token> token;
    try {
        token = std::make_shared<Token>(m_module, slot->token());
        logTokenAttach(token->attachInfo());
    } catch (const tavinel::pkcs11::Pkcs11Exception& e) {
        TVLOG(error) << e.what();
        return old != nullptr;
    }
    enter(slot, token);
    emit(token, TokenState::connected);
    return old == nullptr || !m_slotsByToken.key_eq()(old, token);
}

template <typename Helper>
void TokenManagerTemplate<Helper>::enter(const std::shared_ptr<Slot>& slot,
                                         const std::shared_ptr<Token>& token) {
    const auto same = m_slotsByToken.find(token);
    if (same != m_slotsByToken.end()) {
        const std::shared_ptr<Token> other = same->first;
        m_tokensBySlot.erase(same->second);
        m_slotsByToken.erase(same);
        emit(other, TokenState::disconnected);
    }
    m_tokensBySlot[slot] = token;
    m_slotsByToken.emplace(token, slot);
}

template <typename Helper>
void TokenManagerTemplate<Helper>::emit(const std::shared_ptr<Token>& token, TokenState state) {
    try {
        m_tokenSignal(token, state);
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    } catch (...) {
        TVLOG(error) << "A token listener failed";
    }
}

template class TokenManagerTemplate<TokenManagerHelper>;
