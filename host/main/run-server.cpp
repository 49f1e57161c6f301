// Start-up, run and shut-down of tvlink. The objects live in runServer's scope in the order of
// start-up; each undo step is a scope guard, so leaving the scope at any point undoes exactly
// what exists, in reverse order.
#include "run-server.h"

// Before any PKCS#11 header: p11-kit's pkcs11.h defines public_data as a macro, a name Boost.Log's
// records use.
#include "logger.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "api-dispatcher.h"
#include "api-service.h"
#include "cert-manager.h"
#include "connection-handler.h"
#include "event-service.h"
#include "log/log-lines.h"
#include "log/logging.h"
#include "nm-connection.h"
#include "openssl/exception.h"
#include "options.h"
#include "pkcs11/module.h"
#include "proxy-secret.h"
#include "scope-guard.h"
#include "server.h"
#include "ssl-ctx-keeper.h"
#include "token-manager.h"
#include "tv_engine.h"

namespace {

using CertManager = CertManagerTemplate<CertManagerHelper>;
using Keeper = SslCtxKeeperTemplate<CertManager>;
using TokenManager = TokenManagerTemplate<TokenManagerHelper>;
using ApiService = ApiServiceTemplate<ApiServiceHelper>;

struct EventServiceHelper {
    using Token = TokenManagerHelper::Token;
    using TokenState = ::TokenState;
};
using EventService = EventServiceTemplate<EventServiceHelper>;

// OpenSSL without its configuration file, with tvengine loaded, initialised and made the default
// for every method. A failing step undoes the steps before it.
void startOpenssl() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    ScopeGuard cleanup([] { OPENSSL_cleanup(); });
    if (tv_eng_load_engine() != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    ScopeGuard unload([] {
        if (tv_eng_unload_engine() != 1) {
            THROW_OPENSSL_EXCEPTION();
        }
    });
    ENGINE* const engine = tv_eng_get0_engine();
    if (ENGINE_init(engine) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    ScopeGuard finish([engine] {
        if (ENGINE_finish(engine) != 1) {
            THROW_OPENSSL_EXCEPTION();
        }
    });
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    finish.dismiss();
    unload.dismiss();
    cleanup.dismiss();
}

// Undoes startOpenssl. A failing step ends the sequence there (its guard logs it).
void stopOpenssl() {
    ENGINE* const engine = tv_eng_get0_engine();
    ENGINE_unregister_pkey_asn1_meths(engine);
    ENGINE_unregister_pkey_meths(engine);
    ENGINE_unregister_digests(engine);
    ENGINE_unregister_ciphers(engine);
    if (ENGINE_finish(engine) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    if (tv_eng_unload_engine() != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    OPENSSL_cleanup();
}

}  // namespace

void runServer(const boost::program_options::variables_map& options) {
    startOpenssl();
    const ScopeGuard engineTeardown(stopOpenssl);

    std::string secret = makeProxySecret(&RAND_bytes);
    const ScopeGuard wipeSecret([&secret] { OPENSSL_cleanse(&secret[0], secret.size()); });

    auto events = std::make_shared<EventService>();
    setEventLogHandler([events](LogLevel level, int64_t nanoseconds, std::string_view text) {
        events->pushLogEntry(level, nanoseconds, text);
    });
    const ScopeGuard logHandlerReset([] { setEventLogHandler(nullptr); });
    logSystemInfo();

    CertManager certManager;
    Keeper keeper(&certManager);
    tavinel::pkcs11::Module module;
    TokenManager tokenManager(&module);
    // Finalising ends the token manager's slot wait, which its destructor waits for. A module
    // that fails to finalise keeps that wait for good: tvlink then ends here, without it.
    const ScopeGuard finalize([&module, &tokenManager] {
        try {
            module.finalize();
        } catch (const std::exception& e) {
            if (!tokenManager.eventLoopRunning()) {
                throw;
            }
            TVLOG(error) << "The PKCS#11 module did not finalise (" << e.what()
                         << "): tvlink ends without waiting for its slot wait";
            std::_Exit(1);
        }
    });

    ConnectionHandler handler(secret, keeper);
    Server server([&handler](boost::asio::ip::tcp::socket socket) { handler(std::move(socket)); },
                  [&handler] { handler.shutdown(); }, [&handler] { return handler.makeRoom(); });
    server.setPort(listenPort(options));
    server.start();
    const ScopeGuard stopProxy([&server] { server.stop(); });
    const uint16_t port = server.port();

    auto apiService =
        std::make_shared<ApiService>(&tokenManager, &certManager, &keeper, port, secret);
    // The API service updates its tables before the event service announces the change; each
    // slot lapses once its service is gone and keeps it alive while it runs.
    TokenSignal::slot_type apiSlot(&ApiService::onTokenState, apiService.get(),
                                   boost::placeholders::_1, boost::placeholders::_2);
    apiSlot.track_foreign(apiService);
    TokenSignal::slot_type eventSlot(&EventService::pushTokenEvent, events.get(),
                                     boost::placeholders::_1, boost::placeholders::_2);
    eventSlot.track_foreign(events);
    tokenManager.connectTokenSignal(apiSlot);
    tokenManager.connectTokenSignal(eventSlot);

    ApiDispatcher dispatcher(nmConnection(), apiService, events);
    const auto pages = dispatcher.paths();
    handler.setPaths(pages.first, pages.second);
    dispatcher.run();
}
