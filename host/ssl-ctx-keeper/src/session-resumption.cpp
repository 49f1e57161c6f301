// The session a client context keeps for its site, in the context's own ex_data.
//
// The context keeps a copy of the session, and each connection is offered a copy of that: OpenSSL
// marks a connection's own session unresumable when the connection ends without a close_notify
// of ours (as when the site has closed first), and the old session when the site renews its
// ticket; neither may reach the copy that later connections are offered.
#include "session-resumption.h"

#include <openssl/err.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "openssl/exception.h"
#include "tv/openssl_ssl_handles.h"

namespace {

struct SavedSession {
    std::mutex mutex;  // the context serves connections of every I/O thread
    // Never set on a connection; carries the server name it was made with as its host name.
    openssl::SslSessionPtr session;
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

bool stillValid(const SSL_SESSION* session) {
    return SSL_SESSION_is_resumable(session) == 1 &&
           SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) >
               static_cast<long>(std::time(nullptr));
}

// Copies of one session share its id; a renewed ticket gives the connection's session a new one.
bool sameSession(const SSL_SESSION* a, const SSL_SESSION* b) {
    unsigned int lengthA = 0;
    unsigned int lengthB = 0;
    const unsigned char* idA = SSL_SESSION_get_id(a, &lengthA);
    const unsigned char* idB = SSL_SESSION_get_id(b, &lengthB);
    return lengthA > 0 && lengthA == lengthB && std::memcmp(idA, idB, lengthA) == 0;
}

// After every handshake, full or resumed: a resumed one may bring a renewed ticket.
void keepSessionOf(const SSL* ssl, SavedSession& saved) noexcept {
    const SSL_SESSION* session = SSL_get_session(ssl);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (session == nullptr || name == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return;
    }
    openssl::SslSessionPtr copy(SSL_SESSION_dup(session));
    if (!copy || SSL_SESSION_set1_hostname(copy.get(), name) != 1) {
        ERR_clear_error();  // not kept: the next connection makes a full handshake
        return;
    }
    const std::lock_guard<std::mutex> lock(saved.mutex);
    saved.session = std::move(copy);
}

// A fatal alert, sent or received, ends the session as well as the connection.
void forgetSessionOf(const SSL* ssl, SavedSession& saved) noexcept {
    const SSL_SESSION* session = SSL_get_session(ssl);
    if (session == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> lock(saved.mutex);
    if (saved.session && sameSession(saved.session.get(), session)) {
        saved.session.reset();
    }
}

void followConnection(const SSL* ssl, int where, int value) noexcept {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved == nullptr) {
        return;
    }
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
        keepSessionOf(ssl, *saved);
    } else if ((where & SSL_CB_ALERT) != 0 && (value >> 8) == SSL3_AL_FATAL) {
        forgetSessionOf(ssl, *saved);
    }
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
    SSL_CTX_set_info_callback(ctx, &followConnection);
}

void offerSavedSession(SSL* ssl) {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved == nullptr) {
        return;
    }
    openssl::SslSessionPtr copy;
    {
        const std::lock_guard<std::mutex> lock(saved->mutex);
        if (!saved->session) {
            return;
        }
        if (!stillValid(saved->session.get())) {
            saved->session.reset();
            return;
        }
        // A resumed session skips the check of the server's name: it is offered only to the name
        // it was made with.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        const char* madeWith = SSL_SESSION_get0_hostname(saved->session.get());
        if (name == nullptr || madeWith == nullptr || std::strcmp(name, madeWith) != 0) {
            return;
        }
        copy.reset(SSL_SESSION_dup(saved->session.get()));
    }
    // A session that cannot be copied or set is simply not offered: the handshake is a full one.
    if (!copy || SSL_set_session(ssl, copy.get()) != 1) {
        ERR_clear_error();
    }
}

void forgetOfferedSession(SSL* ssl) {
    SavedSession* saved = savedSessionOf(SSL_get_SSL_CTX(ssl));
    if (saved != nullptr) {
        forgetSessionOf(ssl, *saved);
    }
}
