// Throw-away certificates for proxy tests and the proxy benchmark, made with the openssl command
// line in a temporary folder: a CA, server certificates for "localhost"/127.0.0.1 with RSA and
// ECDSA keys, and a second CA that the servers do not chain to.
#pragma once

#include <string>

struct TestPki {
    std::string dir;
    std::string caCert;       // trusts both server certificates
    std::string otherCaCert;  // trusts neither
    std::string rsaCert, rsaKey;
    std::string ecCert, ecKey;
};

// Makes the files under a new folder inside TV_TEST_TMP (or /tmp); raises on failure.
TestPki makeTestPki();
