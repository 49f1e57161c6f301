// Test stand-in for the GOST key support that tvengine gives OpenSSL in the program: a small
// engine with decode-only methods for GOST R 34.10-2001 and 2012 (256/512) public keys, so
// certificates with GOST keys get a key object of the right type and OpenSSL can tell self-signed
// ones. Install before parsing any certificate: OpenSSL decodes a certificate's key on parsing.
#pragma once

namespace testing_support {

// Registers the engine once per process; later calls do nothing.
void installGostKeyStub();

// The folder of the trust-store and utility test certificates.
const char* certificateDataDir();

}  // namespace testing_support
