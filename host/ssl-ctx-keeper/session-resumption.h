// TLS session resumption for the upstream connections of one site. The site's client context
// keeps the session of the latest handshake (a resumed one may bring a renewed ticket), and each
// new connection offers it, also while other connections use it, so connections after the first
// make an abbreviated handshake: no certificate exchange, no key exchange, no signature with the
// token's key and no chain check. How a connection ends does not spoil the session, but a fatal
// alert forgets it. A session lives and dies with its context, so a credential that is replaced
// or removed takes its session with it. The keeper enables it on the contexts it builds; the
// proxy's connection handler offers and forgets sessions.
#pragma once

#include <openssl/ssl.h>

// Makes `ctx` keep the latest session of its connections (for TLS 1.2, where a session's ticket
// comes within the handshake). Takes the context's info callback. Throws OpensslException.
void enableSessionResumption(SSL_CTX* ctx);

// Offers the session kept by the connection's context, if there is one still valid and made with
// the connection's server name (set that first); a context without resumption is left alone.
// Call before the handshake.
void offerSavedSession(SSL* ssl);

// After a failed handshake: the session the connection offered is not offered again.
void forgetOfferedSession(SSL* ssl);
