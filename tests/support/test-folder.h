// Scratch folders for the host's tests: a fresh folder under TV_TEST_TMP (or /tmp) per call.
// Used by the OpenSSL, trust-store, GUID and PKCS#11 tests and the proxy's test peers.
#pragma once

#include <string>

namespace testing_support {

// Makes "<TV_TEST_TMP or /tmp>/<prefix>-XXXXXX" and returns its path; throws std::runtime_error
// when it cannot.
std::string makeTestFolder(const std::string& prefix);

}  // namespace testing_support
