// A SoftHSM2 token in a private temporary folder for tests of the PKCS#11 wrapper: initialised
// with softhsm2-util, filled with a certificate, an RSA key pair and data objects.
#pragma once

#include <string>
#include <vector>

namespace tavinel {
namespace pkcs11 {
namespace testing {

constexpr const char* kSoftHsmModule = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kUserPin = "123456";
constexpr const char* kDataApplication = "Tavinel Plugin";

struct SoftHsmToken {
    std::string folder;                         // holds the configuration and the token files
    std::vector<unsigned char> certificateDer;  // the certificate object's value (CKA_ID 01)
};

// Makes the folder, points SOFTHSM2_CONF at it and fills one token: certificate "cert1" (id 01),
// RSA key pair "gen" (id 02) and `dataObjects` data objects labelled "data-NN".
SoftHsmToken makeSoftHsmToken(int dataObjects);

// Standard output of a command run through the shell; fails the test on a non-zero exit.
std::string runCommand(const std::string& command);

}  // namespace testing
}  // namespace pkcs11
}  // namespace tavinel
