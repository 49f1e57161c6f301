// Test hook: TV_SOFTTOKEN_FAULTS="C_Login:2:0xA0,C_Sign:1:0x30" makes the next 2 calls of C_Login
// fail with 0xA0 and the next call of C_Sign with 0x30 (counted per process from C_Initialize).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <p11-kit/pkcs11.h>

namespace softtoken {

class FaultInjection final {
public:
    // Reads the setting; an unreadable entry is ignored.
    void load(const char* setting);
    // CKR_OK, or the injected value when the function's next call is meant to fail.
    CK_RV next(const char* function);

private:
    struct Fault {
        unsigned long remaining;
        CK_RV rv;
    };
    std::mutex m_mutex;
    std::map<std::string, Fault> m_faults;
};

FaultInjection& faults();

}  // namespace softtoken
