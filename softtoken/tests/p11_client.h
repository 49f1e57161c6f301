// Test client of the software token: loads the built module like any PKCS#11 application and
// gives each test a fresh token folder (TV_SOFTTOKEN_DIR) with tokens made by the token's own
// storage code.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tv_pkcs11_vendor.h"

namespace softtoken_test {

using Bytes = std::vector<unsigned char>;

constexpr const char* kSoPin = "87654321";
constexpr const char* kUserPin = "12345678";

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a token with the test PINs into a slot (before or after C_Initialize).
    void makeToken(unsigned long slot, const std::string& label, unsigned long maxRetries = 10);
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot, bool login);
    CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin);
    Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type);
    // The one object of the class (and CKA_ID) the session sees; 0 for none or several.
    CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls);
    CK_OBJECT_HANDLE findOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id);
    // A GOST R 34.10-2012 256-bit token key pair (CryptoPro A curve), with no CKA_ID.
    void gostKeyPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv);
    CK_FLAGS tokenFlags(CK_SLOT_ID slot);
    TV_TOKEN_INFO_EXTENDED extendedInfo(CK_SLOT_ID slot);
    // Runs softtoken-util with the test's token folder; returns its exit status, and its standard
    // error in *told when asked for.
    int util(const std::string& args, std::string* told = nullptr);
    // The folder of a slot's token.
    std::string slotDir(CK_SLOT_ID slot) const { return m_dir + "/slot-" + std::to_string(slot); }

    std::string m_dir;
    void* m_handle = nullptr;
    CK_FUNCTION_LIST* m_f = nullptr;
    TV_FUNCTION_LIST_EXTENDED* m_ex = nullptr;
};

Bytes oidDer(const std::string& dotted);

// C_SignInit and C_Sign of data with the key; the signature goes to *signature when asked for.
CK_RV signData(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM& mech,
               const Bytes& data, Bytes* signature = nullptr);

}  // namespace softtoken_test
