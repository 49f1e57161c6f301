// The session a client context keeps for its site, in the context's own ex_data.
#include "session-resumption.h"

#include <openssl/err.h>

#include <ctime>
#include <mutex>
#include <string>

#include "openssl/exception.h"
#include "tv/openssl_ssl_handles.h"

namespace {

struct SavedSession {
    std::mutex mutex;  // the context serves connections of every I/O thread
    openssl::SslSessionPtr session;
    std::string serverName;  // the name the session was made with
};

void freeSavedSession(void*, void* saved, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SavedSession*>(saved);
}

int savedSessionIndex() {
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeSavedSession);
    return index;
}

SavedSession* savedSessionOf(const SSL_CTX* ctx) {
    const int index = savedSessionIndex();
    return index < 0 ? nullptr : static_cast<SavedSession*>(SSL_CTX_get_ex_data(ctx, index));
}

// OpenSSL hands over each new session of a connection of the context; the latest is kept.
int keepNewSession(SSL* ssl, SSL_SESSION* session) {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved == nullptr) {
        return 0;
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const std::lock_guard<std::mutex> lock(saved->mutex);
    saved->session.reset(session);
    saved->serverName = name != nullptr ? name : "";
    return 1;  // the reference is ours now
}

bool stillValid(const SSL_SESSION* session) {
    return SSL_SESSION_is_resumable(session) == 1 &&
           SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) >
               static_cast<long>(std::time(nullptr));
}

}  // namespace

void enableSessionResumption(SSL_CTX* ctx) {
    const int index = savedSessionIndex();
    if (index < 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    auto saved = std::make_unique<SavedSession>();
    if (SSL_CTX_set_ex_data(ctx, index, saved.get()) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    saved.release();  // freed with the context
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, &keepNewSession);
}

void offerSavedSession(SSL* ssl) {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(saved->mutex);
    if (!saved->session) {
        return;
    }
    if (!stillValid(saved->session.get())) {
        saved->session.reset();
        return;
    }
    // A resumed session skips the check of the server's name: it is offered only to the name it
    // was made with.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr || saved->serverName.empty() || saved->serverName != name) {
        return;
    }
    // A session that cannot be set is simply not offered: the handshake is a full one.
    if (SSL_set_session(ssl, saved->session.get()) != 1) {
        ERR_clear_error();
    }
}

void forgetOfferedSession(SSL* ssl) {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(saved->mutex);
    if (saved->session && saved->session.get() == SSL_get_session(ssl)) {
        saved->session.reset();
    }
}
