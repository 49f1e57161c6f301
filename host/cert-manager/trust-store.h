// Building blocks of the trust store: the trust anchors (self-signed GOST CAs of the "ROOT" store
// plus the built-in national roots) and the intermediate GOST CAs of the "CA" store.
#pragma once

#include "tv/openssl_handles.h"
#include "system-store.h"

// A new store: the "ROOT" store's certificates that have a GOST key, are CAs and are self-signed,
// then the built-in roots. A certificate whose test throws is logged and left out.
openssl::X509StorePtr makeTrustStore();

// The "CA" store's certificates that have a GOST key and are CAs (self-signed or not).
CertificateList readIntermediateCerts();
