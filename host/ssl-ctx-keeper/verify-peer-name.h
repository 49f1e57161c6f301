// The verify callback of the keeper's client contexts: the server's own certificate must match
// the SNI name the connection sent (an IP literal against the certificate's IP addresses only, a
// name against its DNS names). CA certificates of the chain keep OpenSSL's verdict.
#pragma once

#include <openssl/x509_vfy.h>

int verifyPeerName(int preverified, X509_STORE_CTX* storeContext);
