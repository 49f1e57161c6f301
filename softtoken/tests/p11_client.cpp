/*
 * Helpers for tests that drive the built module as a PKCS#11 client. SetUp gives each test a fresh
 * folder, loads the module with dlopen and fetches its standard and extended function lists.
 * TearDown finalizes the module, unloads it and deletes the folder. Between these, tests call
 * makeToken (before or after C_Initialize), then openSession, login, findOne and the other
 * wrappers through m_f and m_ex. Most wrappers report a failed call as a gtest expectation, so the
 * test keeps running; util runs the command-line tool against the same folder.
 */
#include "p11_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

#include "file_util.h"
#include "oid_util.h"
#include "storage_paths.h"
#include "support/test-folder.h"
#include "token.h"

namespace softtoken_test {

Bytes oidDer(const std::string& dotted) {
    return softtoken::oidToDer(dotted);
}

CK_RV signData(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_MECHANISM& mech,
               const Bytes& data, Bytes* signature) {
    CK_RV rv = f->C_SignInit(s, &mech, key);
    if (rv != CKR_OK) {
        return rv;
    }
    // The buffer is a fixed 512 bytes and len goes in as that size. A longer signature makes
    // C_Sign fail, and that code is returned with *signature untouched.
    Bytes sig(512);
    CK_ULONG len = sig.size();
    rv = f->C_Sign(s, const_cast<unsigned char*>(data.data()), data.size(), sig.data(), &len);
    if (rv == CKR_OK && signature != nullptr) {
        sig.resize(len);
        *signature = sig;
    }
    return rv;
}

void ModuleTest::SetUp() {
    m_dir = testing_support::makeTestFolder("softtoken");
    // The folder goes into TV_SOFTTOKEN_DIR, overwriting any inherited value, and
    // TV_SOFTTOKEN_FAULTS is cleared. Both happen before the module is loaded.
    setenv("TV_SOFTTOKEN_DIR", m_dir.c_str(), 1);
    unsetenv("TV_SOFTTOKEN_FAULTS");
    // RTLD_NOW resolves every symbol at load, so a broken module fails here with dlerror's
    // message. RTLD_LOCAL keeps its symbols out of the global namespace.
    m_handle = dlopen(TV_SOFTTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
    auto getExtended = reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
        dlsym(m_handle, "C_EX_GetFunctionListExtended"));
    ASSERT_NE(getList, nullptr);
    ASSERT_NE(getExtended, nullptr);
    // A failed ASSERT ends SetUp early and can leave m_f null, which is why TearDown checks it.
    ASSERT_EQ(getList(&m_f), CKR_OK);
    ASSERT_EQ(getExtended(&m_ex), CKR_OK);
}

void ModuleTest::TearDown() {
    if (m_f != nullptr) {
        m_f->C_Finalize(nullptr);
    }
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
    softtoken::removeTree(m_dir);
}

void ModuleTest::makeToken(unsigned long slot, const std::string& label, unsigned long maxRetries) {
    // The PINs are the characters of the constants without their terminating NUL.
    const softtoken::Pin so(kSoPin, kSoPin + std::strlen(kSoPin));
    const softtoken::Pin user(kUserPin, kUserPin + std::strlen(kUserPin));
    softtoken::Token::create(softtoken::slotFolder(m_dir, slot), label, so, &user, maxRetries);
}

CK_SESSION_HANDLE ModuleTest::openSession(CK_SLOT_ID slot, bool withLogin) {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(m_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    if (withLogin) {
        EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    }
    return s;
}

CK_RV ModuleTest::login(CK_SESSION_HANDLE s, CK_USER_TYPE user, const std::string& pin) {
    return m_f->C_Login(s, user, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                        pin.size());
}

Bytes ModuleTest::attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    // First call: pValue is null, so the module only sets ulValueLen. The second call fills a
    // buffer of exactly that size, e.g. 32 bytes for a 32-byte value.
    EXPECT_EQ(m_f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(m_f->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
    return out;
}

namespace {
CK_OBJECT_HANDLE findOneMatching(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_ATTRIBUTE* t,
                                 CK_ULONG count) {
    EXPECT_EQ(f->C_FindObjectsInit(s, t, count), CKR_OK);
    // Room for two handles lets a second match be noticed. One match returns its handle; none or
    // two or more return 0.
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjects(s, h, 2, &n), CKR_OK);
    // The search is finalized whatever was found, so the session can start another operation.
    EXPECT_EQ(f->C_FindObjectsFinal(s), CKR_OK);
    return n == 1 ? h[0] : 0;
}
}  // namespace

CK_OBJECT_HANDLE ModuleTest::findOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}};
    return findOneMatching(m_f, s, t, 1);
}

CK_OBJECT_HANDLE ModuleTest::findOne(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, const Bytes& id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_ID, const_cast<unsigned char*>(id.data()), id.size()}};
    return findOneMatching(m_f, s, t, 2);
}

void ModuleTest::gostKeyPair(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv) {
    const Bytes params = oidDer("1.2.643.2.2.35.1");
    const Bytes hash = oidDer("1.2.643.7.1.1.2.2");
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
        {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}};
    CK_MECHANISM mech{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(m_f->C_GenerateKeyPair(s, &mech, pubT, 3, privT, 1, &pub, &priv), CKR_OK);
}

CK_FLAGS ModuleTest::tokenFlags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info;
    EXPECT_EQ(m_f->C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags;
}

TV_TOKEN_INFO_EXTENDED ModuleTest::extendedInfo(CK_SLOT_ID slot) {
    TV_TOKEN_INFO_EXTENDED info;
    // The struct is zeroed and its own size put in ulSizeofThis before the call, so any field the
    // call leaves alone reads as zero.
    std::memset(&info, 0, sizeof info);
    info.ulSizeofThis = sizeof info;
    EXPECT_EQ(m_ex->C_EX_GetTokenInfoExtended(slot, &info), CKR_OK);
    return info;
}

int ModuleTest::util(const std::string& args, std::string* told) {
    // Standard error through a pipe: a test may run it as a user who cannot write the test folder.
    const std::string cmd =
        "TV_SOFTTOKEN_DIR='" + m_dir + "' '" TV_SOFTTOKEN_UTIL "' " + args + " 2>&1 >/dev/null";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::string errors;
    char buffer[512];
    // Reads until end of file, since the child's errors may exceed one buffer.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        errors.append(buffer, n);
    }
    if (told != nullptr) {
        *told = errors;
    }
    // pclose returns the shell's wait status rather than a plain exit code: an exit code of 1
    // comes back as 256.
    return pclose(pipe);
}

}  // namespace softtoken_test
