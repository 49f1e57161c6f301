// Builds the SoftHSM2 test token with the outside tools and raw PKCS#11 calls.
#include "support/softhsm-token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pkcs11/module.h"
#include "support/test-folder.h"

namespace tavinel {
namespace pkcs11 {
namespace testing {

// Only standard output goes through the pipe, so callers redirect error output themselves. If
// popen fails, a test failure is added and the text comes back empty.
std::string runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, got);
    }
    // pclose returns the wait status, which is 0 only for a normal exit with code 0. The EXPECT is
    // non-fatal, so the test goes on and still receives the output.
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

namespace {

void addDataObjects(int count) {
    Module module(kSoftHsmModule);
    CK_FUNCTION_LIST* raw = module.functionList();
    CK_SLOT_ID slot = 0;
    // The last slot whose token has CKF_TOKEN_INITIALIZED set wins; if there is none, slot stays
    // 0.
    for (const auto& candidate : module.slots(true)) {
        CK_TOKEN_INFO info{};
        if (raw->C_GetTokenInfo(candidate->slotId(), &info) == CKR_OK &&
            (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
            slot = candidate->slotId();
        }
    }
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(
        raw->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    std::string pin = kUserPin;
    ASSERT_EQ(
        raw->C_Login(session, CKU_USER, reinterpret_cast<unsigned char*>(pin.data()), pin.size()),
        CKR_OK);
    // With count 0 no object is made, but the session is still opened and logged in.
    for (int i = 0; i < count; ++i) {
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        char label[24];  // room for any int, so the format cannot truncate
        std::snprintf(label, sizeof label, "data-%02d", i);
        std::string application = kDataApplication;
        // The first value byte is i cut to 8 bits (i = 300 gives 0x2c), and the second is always
        // 0x5a. The label for i = 3 is "data-03". With CKA_PRIVATE false, the objects can be read
        // without a login.
        unsigned char value[2] = {static_cast<unsigned char>(i), 0x5a};
        CK_ATTRIBUTE attributes[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_PRIVATE, &no, sizeof no},
            {CKA_LABEL, label, std::strlen(label)},
            {CKA_APPLICATION, application.data(), application.size()},
            {CKA_VALUE, value, sizeof value},
        };
        CK_OBJECT_HANDLE object = 0;
        ASSERT_EQ(raw->C_CreateObject(session, attributes, std::size(attributes), &object), CKR_OK);
    }
    raw->C_CloseSession(session);
}

}  // namespace

SoftHsmToken makeSoftHsmToken(int dataObjects) {
    SoftHsmToken token;
    token.folder = testing_support::makeTestFolder("softhsm");
    const std::string& dir = token.folder;
    std::filesystem::create_directories(dir + "/tokens");
    {
        std::ofstream conf(dir + "/softhsm2.conf");
        conf << "directories.tokendir = " << dir << "/tokens\n"
             << "objectstore.backend = file\n"
             << "log.level = ERROR\n";
    }
    // Set before any tool runs or the module loads, so each of them uses this folder's token
    // directory.
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);

    const std::string tool =
        std::string("pkcs11-tool --module ") + kSoftHsmModule + " --login --pin " + kUserPin;
    // The token must be initialised first (--free takes a free slot). Only then can pkcs11-tool
    // log in to write the certificate as id 01 and generate the key pair as id 02.
    runCommand("softhsm2-util --init-token --free --label tvtest --so-pin 87654321 --pin " +
               std::string(kUserPin) + " >/dev/null");
    runCommand("openssl req -x509 -newkey rsa:1024 -nodes -keyout '" + dir + "/cert.key' -out '" +
               dir + "/cert.der' -outform DER -subj /CN=tv-test -days 2 2>/dev/null");
    runCommand(tool + " --write-object '" + dir +
               "/cert.der' --type cert --id 01 --label cert1 >/dev/null 2>&1");
    runCommand(tool + " --keypairgen --key-type rsa:1024 --id 02 --label gen >/dev/null 2>&1");

    // The DER read back is the same file that was written as the certificate object, so tests can
    // compare the object's value with it.
    std::ifstream der(dir + "/cert.der", std::ios::binary);
    token.certificateDer.assign(std::istreambuf_iterator<char>(der),
                                std::istreambuf_iterator<char>());
    // Data objects are added last, through raw calls, after the tools have filled the token.
    addDataObjects(dataObjects);
    return token;
}

}  // namespace testing
}  // namespace pkcs11
}  // namespace tavinel
