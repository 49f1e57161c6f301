// TLS session resumption for the upstream connections of one site. The site's client context
// keeps the session of the latest handshake (a resumed one may bring a renewed ticket), and each
// new connection offers it, also while other connections use it, so connections after the first
// make an abbreviated handshake: no certificate exchange, no key exchange, no signature with the
// token's key and no chain check. How a connection ends does not spoil the session, but a fatal
// alert, or a handshake that fails with it, forgets it. A session lives and dies with its context,
// so a credential that is replaced or removed takes its session with it. The keeper enables it on
// the contexts it builds; the proxy's connection handler offers and forgets sessions, and makes a
// full handshake when a site fails the one that offered it.
#pragma once

#include <openssl/ssl.h>

#include "tv/openssl_ssl_handles.h"

// Makes `ctx` keep the latest session of its connections (for TLS 1.2, where a session's ticket
// comes within the handshake). Takes the context's info callback. Throws OpensslException.
void enableSessionResumption(SSL_CTX* ctx);

// Offers the session kept by the connection's context, if there is one still valid and made with
// the connection's server name (set that first); a context without resumption is left alone.
// Call before the handshake. Returns the session offered, with a reference of its own, or null.
openssl::SslSessionPtr offerSavedSession(SSL* ssl);

// After a failed handshake: `offered` (offerSavedSession's answer) is not offered again. Once the
// site has answered with a new session, the connection holds that one instead, so the offered
// one is named here.
void forgetOfferedSession(SSL* ssl, const SSL_SESSION* offered);

// After a failed handshake that offered `offered`: whether it failed over that session, before
// the site answered with a new one of its own. A full handshake may then succeed; once the site
// has begun one (and the client's key has signed, or the site's certificate been refused),
// another would fail alike.
bool failedOverOfferedSession(const SSL* ssl, const SSL_SESSION* offered);
