// Error library of the token access library.
#include "err.h"

#include <atomic>

#include "libp11-int.h"
#include "tv/pkcs11_function_list.h"

namespace {

// Library code handed out by OpenSSL, with 0 meaning none taken yet; ERR_libp11_lib fills it on
// first use and every later call reads it back.
std::atomic<int> g_libCode{0};
// Set by the first ERR_load_PKCS11_strings, which makes every later call return at once.
std::atomic<bool> g_stringsLoaded{false};

// Reasons without the library part. 0x401 to 0x41E are the library's own reasons; the rest match
// standard CKR values, which pkcs11_ckr_to_reason passes through unchanged, so a module's
// CKR_PIN_INCORRECT (0xA0) is shown as "PIN incorrect".
const ERR_STRING_DATA kReasonTexts[] = {
    {0x401, "Unable to load PKCS#11 module"},
    {0x402, "Already loaded module for PKCS11 context"},
    {0x403, "Symbol not found in PKCS#11 module"},
    {0x404, "Not supported"},
    {0x405, "No session open"},
    {0x408, "Insufficient memory"},
    {0x409, "Unable get key ID or key has no ID"},
    {0x40A, "Multiple keys have the same ID"},
    {0x40B, "Key not found in cache"},
    {0x40C, "Multiple certificates have the same hash"},
    {0x40D, "Certificate not found in cache"},
    {0x418, "Binary file was not found on device"},
    {0x419, "Binary file cannot be removed from device"},
    {0x41A, "Binary file name must not be empty"},
    {0x41B, "Binary file size is larger than acceptable"},
    {0x41C, "Binary file with the same name already exists"},
    {0x41D, "Failed to enumerate binary files from device"},
    {0x41E, "Limit on the amount of binary files on device exceeded"},
    {0x1, "Cancel"},
    {0x2, "Host memory error"},
    {0x3, "Invalid slot ID"},
    {0x5, "General Error"},
    {0x6, "Function failed"},
    {0x7, "Invalid arguments"},
    {0x8, "No event"},
    {0x9, "Need to create threads"},
    {0xA, "Cannott lock"},
    {0x10, "Attribute read only"},
    {0x11, "Attribute sensitive"},
    {0x12, "Attribute type invalid"},
    {0x13, "Attribute value invalid"},
    {0x20, "Data invalid"},
    {0x21, "Data len range"},
    {0x30, "Device error"},
    {0x31, "Device memory"},
    {0x32, "Device removed"},
    {0x40, "Encrypted data invalid"},
    {0x41, "Encrypted data len range"},
    {0x50, "Function canceled"},
    {0x51, "Function not parallel"},
    {0x54, "Function not supported"},
    {0x60, "Key handle invalid"},
    {0x62, "Key size range"},
    {0x63, "Key type inconsistent"},
    {0x64, "Key not needed"},
    {0x65, "Key changed"},
    {0x66, "Key needed"},
    {0x67, "Key indigestible"},
    {0x68, "Key function not permitted"},
    {0x69, "Key not wrappable"},
    {0x6A, "Key unextractable"},
    {0x70, "Mechanism invalid"},
    {0x71, "Mechanism param invalid"},
    {0x82, "Object handle invalid"},
    {0x90, "Operation active"},
    {0x91, "Operation not initialized"},
    {0xA0, "PIN incorrect"},
    {0xA1, "PIN invalid"},
    {0xA2, "Invalid PIN length"},
    {0xA3, "PIN expired"},
    {0xA4, "PIN locked"},
    {0xB0, "Session closed"},
    {0xB1, "Session count"},
    {0xB3, "Session handle invalid"},
    {0xB4, "Session parallel not supported"},
    {0xB5, "Session read only"},
    {0xB6, "Session exists"},
    {0xB7, "Read-only session exists"},
    {0xB8, "Read/write SO session exists"},
    {0xC0, "Signature invalid"},
    {0xC1, "Signature len range"},
    {0xD0, "Incomplete template"},
    {0xD1, "Inconsistent template"},
    {0xE0, "No PKCS#11 token present"},
    {0xE1, "PKCS#11 token not recognized"},
    {0xE2, "Token write protected"},
    {0xF0, "Unwrapping key handle invalid"},
    {0xF1, "Unwrapping key size range"},
    {0xF2, "Unwrapping key type inconsistent"},
    {0x100, "User already logged in"},
    {0x101, "User not logged in"},
    {0x102, "User pin not initialized"},
    {0x103, "User type invalid"},
    {0x104, "User another is already logged in"},
    {0x105, "User too many types"},
    {0x110, "Wrapped key invalid"},
    {0x112, "Wrapped key len range"},
    {0x113, "Wrapping key handle invalid"},
    {0x114, "Wrapping key size range"},
    {0x115, "Wrapping key type inconsistent"},
    {0x120, "Random seed not supported"},
    {0x121, "Random no rng"},
    {0x130, "Domain params invalid"},
    {0x150, "Buffer too small"},
    {0x160, "Saved state invalid"},
    {0x170, "Information sensitive"},
    {0x180, "State unsaveable"},
    {0x190, "Cryptoki not initialized"},
    {0x191, "Cryptoki already initialized"},
    {0x1A0, "Mutex bad"},
    {0x1A1, "Mutex not locked"},
};

}  // namespace

// Returns the library code, asking OpenSSL for one when none is stored. If two threads race here,
// compare_exchange_strong stores only one of the fresh codes, so all callers end up with the same
// code.
int ERR_libp11_lib() {
    int code = g_libCode.load();
    if (code == 0) {
        int fresh = ERR_get_next_error_library();
        // On failure compare_exchange_strong writes the code stored by the other thread into
        // `code`, and that code is what gets returned.
        if (!g_libCode.compare_exchange_strong(code, fresh)) {
            return code;  // another thread took it first
        }
        code = fresh;
    }
    return code;
}

// Registers the library's name and its reason texts with OpenSSL, each keyed by this library's
// code. The exchange lets only the first call do the work.
void ERR_load_PKCS11_strings() {
    if (g_stringsLoaded.exchange(true)) {
        return;
    }
    const int lib = ERR_libp11_lib();
    // OpenSSL keeps pointers to these tables, so they live for the process.
    static ERR_STRING_DATA libName[] = {{0, "PKCS11 library"}, {0, nullptr}};
    // ERR_PACK(lib, 0, 0) is the key under which OpenSSL looks up a library's name.
    libName[0].error = ERR_PACK(lib, 0, 0);
    // Holds one slot more than kReasonTexts, for the {0, nullptr} end mark that OpenSSL reads up
    // to.
    static ERR_STRING_DATA reasons[sizeof kReasonTexts / sizeof kReasonTexts[0] + 1];
    size_t i = 0;
    for (const ERR_STRING_DATA& entry : kReasonTexts) {
        // For example, entry 0xA0 becomes ERR_PACK(lib, 0, 0xA0), the same packed value
        // ERR_libp11_error_func raises for reason 0xA0, so OpenSSL finds its text.
        reasons[i].error = ERR_PACK(lib, 0, entry.error);
        reasons[i].string = entry.string;
        ++i;
    }
    reasons[i] = {0, nullptr};
    ERR_load_strings_const(libName);
    ERR_load_strings_const(reasons);
}

// Opens a new entry on the calling thread's OpenSSL error queue, records the caller's file, line
// and function name, then sets this library's code and the reason.
void ERR_libp11_error_func(const char* function, int reason, const char* file, int line) {
    ERR_new();
    ERR_set_debug(file, line, function);
    ERR_set_error(ERR_libp11_lib(), reason, nullptr);
}

// The numeric function argument is ignored, so every entry raised here names "ERR_libp11_error" as
// its function.
void ERR_libp11_error(int /*function*/, int reason, const char* file, int line) {
    ERR_libp11_error_func("ERR_libp11_error", reason, file, line);
}

// Raises the reason mapped from the module's return value, then attaches the text that
// tv::p11::moduleFault builds from the module's file and `what`.
void pkcs11_refuse_answer(const char* function, const CK_FUNCTION_LIST* method, CK_RV rv,
                          const std::string& what, const char* file, int line) {
    ERR_libp11_error_func(function, pkcs11_ckr_to_reason(rv), file, line);
    ERR_add_error_data(1, tv::p11::moduleFault(tv::p11::moduleFile(method), what).c_str());
}

// Maps a module's CK_RV to a reason that fits OpenSSL. Standard values pass through as they are,
// eight vendor values map into 0x40F to 0x417, and any other value becomes CKR_GENERAL_ERROR.
int pkcs11_ckr_to_reason(CK_RV rv) {
    // Standard return values are all below 0x400; anything else would either collide with the
    // library's own reasons or lose bits in OpenSSL's 23-bit reason field.
    if (rv < 0x400UL) {
        return static_cast<int>(rv);
    }
    // 0x80000001 to 0x80000006 map in order to 0x40F to 0x414. 0x415 is skipped, so 0x8000000A
    // gives 0x416 and 0x8000000B gives 0x417.
    switch (rv) {
        case 0x80000001UL:
            return 0x40F;
        case 0x80000002UL:
            return 0x410;
        case 0x80000003UL:
            return 0x411;
        case 0x80000004UL:
            return 0x412;
        case 0x80000005UL:
            return 0x413;
        case 0x80000006UL:
            return 0x414;
        case 0x8000000AUL:
            return 0x416;
        case 0x8000000BUL:
            return 0x417;
        // For example, 0x80000007 and 0x8000000C both land here and are reported as "General
        // Error" (0x5).
        default:
            return CKR_GENERAL_ERROR;
    }
}
