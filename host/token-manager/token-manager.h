// The token manager: one token object for every token present in a slot of the PKCS#11 module,
// kept in step with slot events on a task of its own, and a signal that tells listeners (the
// control service and the event service) when a token arrives or goes. One exists in tvlink,
// built after the module; the module must be finalized before the manager is destroyed.
#pragma once

// Before any PKCS#11 header: p11-kit's pkcs11.h defines public_data as a macro, a name Boost.Log's
// records use.
#include "logger.h"

#include <boost/signals2/signal.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkcs11/module.h"
#include "pkcs11/slot.h"
#include "token.h"

enum class TokenState : int {
    connected = 0,     // the token object has just been entered
    disconnected = 1,  // the token object has just been removed (gone, replaced, or moved)
};

using TokenSignal =
    boost::signals2::signal<void(const std::shared_ptr<TokenTemplate<TokenHelper>>&, TokenState)>;

// What the manager works with: the module, its slots and the host's token objects.
struct TokenManagerHelper {
    using Module = tavinel::pkcs11::Module;
    using Slot = tavinel::pkcs11::Slot;
    using Token = TokenTemplate<TokenHelper>;
    // A slot wait that fails, or answers an event that changes no slot, is followed by this
    // pause, so a module that answers at once cannot spin the loop.
    static constexpr std::chrono::milliseconds kWaitRetryPause{1000};
};

template <typename Helper>
class TokenManagerTemplate {
public:
    using Module = typename Helper::Module;
    using Slot = typename Helper::Slot;
    using Token = typename Helper::Token;

    // Builds a token object for every slot that holds a token; a token that cannot be built is
    // logged and left out (one pulled meanwhile without a word). Emits nothing; the event loop is
    // not started.
    explicit TokenManagerTemplate(Module* module);
    // Waits for a started event loop to end, which it does once the module is finalized.
    ~TokenManagerTemplate();
    TokenManagerTemplate(const TokenManagerTemplate&) = delete;
    TokenManagerTemplate& operator=(const TokenManagerTemplate&) = delete;

    // Starts watching slot events on a task of its own; call at most once. A module whose events
    // never end is refused (logged once) and no longer watched; an event that changes no slot
    // (one token for another of the same identity, or none for none) is followed by the retry
    // pause before the next wait.
    void startEventLoop();
    // Whether a started event loop still runs (it ends once the module is finalized).
    bool eventLoopRunning() const;

    // The current tokens, one per slot that holds one.
    std::vector<std::shared_ptr<Token>> tokens() const;

    // Listeners run on the event loop's task while the manager's mutex is held: they must not
    // call back into the manager. One that throws is logged; the others and the loop go on.
    boost::signals2::connection connectTokenSignal(const TokenSignal::slot_type& listener);

private:
    using TokenHash = std::function<std::size_t(const std::shared_ptr<Token>&)>;
    using TokenEqual =
        std::function<bool(const std::shared_ptr<Token>&, const std::shared_ptr<Token>&)>;

    void eventLoop();
    // Whether the slot holds another token than before, or a token where it held none, or none
    // where it held one.
    bool handleSlotEvent(const std::shared_ptr<Slot>& slot);
    // Enters `token` under `slot`, first retiring a token of the same identity held under
    // another slot, so that both maps always hold the same tokens. Called under m_mutex.
    void enter(const std::shared_ptr<Slot>& slot, const std::shared_ptr<Token>& token);
    void emit(const std::shared_ptr<Token>& token, TokenState state);

    std::future<void> m_eventLoopTask;
    Module* m_module;
    mutable std::mutex m_mutex;
    std::unordered_map<std::shared_ptr<Slot>, std::shared_ptr<Token>> m_tokensBySlot;
    std::unordered_map<std::shared_ptr<Token>, std::shared_ptr<Slot>, TokenHash, TokenEqual>
        m_slotsByToken;
    TokenSignal m_tokenSignal;
};

extern template class TokenManagerTemplate<TokenManagerHelper>;
