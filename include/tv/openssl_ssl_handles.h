// Owning handles for OpenSSL's TLS objects, apart from tv/openssl_handles.h so that only the parts
// that speak TLS (the host's proxy and keeper, the TLS tests and benchmarks) include libssl.
#pragma once

#include <memory>

#include <openssl/ssl.h>

#include "tv/openssl_handles.h"

namespace openssl {

using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, Deleter<SSL_SESSION, SSL_SESSION_free>>;

}  // namespace openssl
