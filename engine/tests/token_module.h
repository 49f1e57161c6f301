// A real PKCS#11 module for the token-key and token-hashing tests: SoftHSM2 or the software token
// in a fresh token folder, keys made by the outside tools first, then the module loaded in this
// process with one read-write session logged in. Calls can be counted or changed through a copy
// of the module's function list, which can also report another length than an output has. Used by
// the engine's token_*_test.cpp suites and the standalone mode's device list.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "support/test-folder.h"

namespace tvtest {

// "" when the shell command succeeded, else a message naming it.
inline std::string runCommand(const std::string& command) {
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    return rc == 0 ? std::string() : "failed: " + command;
}

inline Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The error queue as text (emptied), for failure messages.
inline std::string errorQueueText() {
    std::string text;
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        text += std::string(line) + "\n";
    }
    return text;
}

// Where the hooked list reports another length than the module wrote (what fits of it).
enum class LieIn { Nothing, Sign, Decrypt, Digest, AttributeValue, SlotList };

// Calls through TokenModule::list: counted, C_Digest's output optionally changed, one output
// length optionally reported otherwise, and a slot list optionally said to have grown.
struct CallHooks {
    CK_FUNCTION_LIST_PTR real = nullptr;
    int signInits = 0;
    int decryptInits = 0;
    int digests = 0;
    int derives = 0;
    int closes = 0;
    CK_SESSION_HANDLE lastClosed = 0;
    int corruptDigestCall = 0;  // n > 0: the n-th C_Digest with output answers one changed byte
    LieIn lieIn = LieIn::Nothing;
    CK_ATTRIBUTE_TYPE lieAttribute = 0;                             // for AttributeValue
    std::function<CK_ULONG(CK_ULONG written)> lieLength = nullptr;  // what is reported instead
    int slotLists = 0;          // C_GetSlotList calls with a list
    int slotListsTooSmall = 0;  // the next n of them answer CKR_BUFFER_TOO_SMALL (it grew)
};
inline CallHooks g_hooks;

// The module's own answer, or CKR_OK with the lie's length where the module wrote an output.
inline CK_RV lied(LieIn where, CK_RV rv, const void* out, CK_ULONG_PTR length) {
    if (g_hooks.lieIn == where && g_hooks.lieLength && rv == CKR_OK && out != nullptr) {
        *length = g_hooks.lieLength(*length);
    }
    return rv;
}

inline CK_RV hookedSign(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                        CK_ULONG_PTR outLength) {
    return lied(LieIn::Sign, g_hooks.real->C_Sign(s, in, length, out, outLength), out, outLength);
}

inline CK_RV hookedDecrypt(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLength) {
    return lied(LieIn::Decrypt, g_hooks.real->C_Decrypt(s, in, length, out, outLength), out,
                outLength);
}

inline CK_RV hookedGetAttribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t,
                                CK_ULONG n) {
    const CK_RV rv = g_hooks.real->C_GetAttributeValue(s, o, t, n);
    for (CK_ULONG i = 0; i < n; ++i) {
        if (t[i].type == g_hooks.lieAttribute) {
            lied(LieIn::AttributeValue, rv, t[i].pValue, &t[i].ulValueLen);
        }
    }
    return rv;
}

inline CK_RV hookedGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
    if (list != nullptr) {
        ++g_hooks.slotLists;
        if (g_hooks.slotListsTooSmall > 0) {
            --g_hooks.slotListsTooSmall;
            ++*count;
            return CKR_BUFFER_TOO_SMALL;
        }
    }
    return lied(LieIn::SlotList, g_hooks.real->C_GetSlotList(present, list, count), list, count);
}

inline CK_RV countingSignInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    ++g_hooks.signInits;
    return g_hooks.real->C_SignInit(s, m, k);
}

inline CK_RV countingDecryptInit(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
    ++g_hooks.decryptInits;
    return g_hooks.real->C_DecryptInit(s, m, k);
}

inline CK_RV countingDeriveKey(CK_SESSION_HANDLE s, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k,
                               CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
    ++g_hooks.derives;
    return g_hooks.real->C_DeriveKey(s, m, k, t, n, out);
}

inline CK_RV countingCloseSession(CK_SESSION_HANDLE s) {
    ++g_hooks.closes;
    g_hooks.lastClosed = s;
    return g_hooks.real->C_CloseSession(s);
}

inline CK_RV hookedDigest(CK_SESSION_HANDLE s, CK_BYTE_PTR in, CK_ULONG length, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLength) {
    const CK_RV rv = g_hooks.real->C_Digest(s, in, length, out, outLength);
    if (out != nullptr && rv == CKR_OK && ++g_hooks.digests == g_hooks.corruptDigestCall) {
        out[0] ^= 0x01;
    }
    return lied(LieIn::Digest, rv, out, outLength);
}

class TokenModule {
public:
    TokenModule() = default;
    TokenModule(const TokenModule&) = delete;
    TokenModule& operator=(const TokenModule&) = delete;
    ~TokenModule() { close(); }

    // A token folder and one initialised token ("softhsm" or "softtoken"); "" or a message.
    std::string create(const std::string& kind) {
        m_kind = kind;
        dir = testing_support::makeTestFolder("engtok");
        if (kind == "softhsm") {
            const std::string conf = dir + "/softhsm2.conf";
            std::ofstream(conf) << "directories.tokendir = " << dir << "/tokens\n"
                                << "objectstore.backend = file\n";
            setenv("SOFTHSM2_CONF", conf.c_str(), 1);
            module = "/usr/lib/softhsm/libsofthsm2.so";
            pin = "123456";
            return runCommand("mkdir -p " + dir +
                              "/tokens && softhsm2-util --init-token --free "
                              "--label t --so-pin 87654321 --pin " +
                              pin);
        }
        setenv("TV_SOFTTOKEN_DIR", dir.c_str(), 1);
        module = TV_SOFTTOKEN_MODULE;
        pin = "12345678";
        return runCommand(std::string(TV_SOFTTOKEN_UTIL) +
                          " create --slot 0 --label t --so-pin 87654321 --pin " + pin);
    }

    // pkcs11-tool on the module, logged in.
    std::string pkcs11Tool() const {
        return "pkcs11-tool --module " + module + " --login --pin " + pin;
    }
    std::string softtokenUtil() const { return std::string(TV_SOFTTOKEN_UTIL); }

    // Loads the module, opens a read-write session on the token and logs in; "" or a message.
    std::string load() {
        m_lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_lib == nullptr) {
            return dlerror();
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_lib, "C_GetFunctionList"));
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (get == nullptr || get(&real) != CKR_OK || real->C_Initialize(&args) != CKR_OK) {
            return "module does not initialise";
        }
        m_initialized = true;
        CK_ULONG count = 0;
        if (real->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK) {
            return "no slot list";
        }
        std::vector<CK_SLOT_ID> slots(count);
        real->C_GetSlotList(CK_TRUE, slots.data(), &count);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            if (real->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
                (info.flags & CKF_TOKEN_INITIALIZED) != 0) {
                slot = slots[i];
                break;
            }
        }
        session = openSession();
        if (session == 0) {
            return "no session";
        }
        list = *real;
        g_hooks = CallHooks{};
        g_hooks.real = real;
        list.C_SignInit = countingSignInit;
        list.C_DecryptInit = countingDecryptInit;
        list.C_Digest = hookedDigest;
        list.C_Sign = hookedSign;
        list.C_Decrypt = hookedDecrypt;
        list.C_GetAttributeValue = hookedGetAttribute;
        list.C_GetSlotList = hookedGetSlotList;
        list.C_DeriveKey = countingDeriveKey;
        list.C_CloseSession = countingCloseSession;
        return std::string();
    }

    // Another read-write session on the token (the login is the token's), or 0.
    CK_SESSION_HANDLE openSession() {
        CK_SESSION_HANDLE s = 0;
        if (real->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
            CKR_OK) {
            return 0;
        }
        const CK_RV rv =
            real->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
        return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? s : 0;
    }

    // The object of the class whose CKA_ID is the byte, or 0.
    CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, unsigned char id) const {
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, &id, 1}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 0;
        if (real->C_FindObjectsInit(session, templ, 2) != CKR_OK) {
            return 0;
        }
        real->C_FindObjects(session, &found, 1, &count);
        real->C_FindObjectsFinal(session);
        return count == 1 ? found : 0;
    }

    // A session object over the hooked list (close_on_free 0, own lock); the caller frees it.
    tv_eng_p11_session* wrapSession() {
        return tv_eng_p11_session_wrap(&list, session, 0, nullptr);
    }

    void close() {
        if (m_initialized) {
            real->C_Finalize(nullptr);
            m_initialized = false;
        }
        if (m_lib != nullptr) {
            dlclose(m_lib);
            m_lib = nullptr;
        }
        if (!dir.empty()) {
            runCommand("rm -rf " + dir);
            dir.clear();
        }
    }

    std::string dir;
    std::string module;
    std::string pin;
    CK_FUNCTION_LIST_PTR real = nullptr;
    CK_FUNCTION_LIST list{};
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;

private:
    std::string m_kind;
    void* m_lib = nullptr;
    bool m_initialized = false;
};

}  // namespace tvtest
