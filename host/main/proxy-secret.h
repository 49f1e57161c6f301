// The secret that the local proxy expects in "X-Tvlink-Proxy-Auth": 32 random bytes in base64,
// drawn once at start-up and handed to the extension through ApiService.proxyInfo.
#pragma once

#include <string>

// The random source: RAND_bytes's signature and results (1 success, 0 or -1 failure).
using RandomBytes = int (*)(unsigned char* buffer, int length);

// 44 characters ending in "=". Any result of `random` other than 1 throws (OpensslException, or
// RuntimeException "Openssl error equals 0" when OpenSSL queued nothing): a start-up must never
// go on with a predictable secret.
std::string makeProxySecret(RandomBytes random);
