// Throw-away certificates made in memory for the host's tests that need some certificate but no
// particular one (GUIDs, log lines).
#pragma once

#include <string>

#include "tv/openssl_handles.h"

namespace testing_support {

// A self-signed certificate for "CN=<commonName>" over a new P-256 key, valid for an hour.
openssl::X509Ptr makeSelfSignedCertificate(const std::string& commonName);

}  // namespace testing_support
