// Error libraries of the GOST engine and their reason texts.
#include "gost_err.h"

#include <atomic>

#include "gost-common/error_library.h"

namespace {

// Pairs a PKCS#11 return code with the TVGE reason number whose text is in kTvgeTexts;
// ckr_to_tvge_reason scans these pairs.
struct ReturnCodeReason {
    CK_RV rv;
    int reason;
};

// Every reason here lies in 101..188 and has a text in kTvgeTexts. Reason 119 is absent because it
// is TVGE_R_UNKNOWN_OID, not a return code. Lookup is a linear scan, so the entries may be in any
// order, and the first entry with a matching code wins.
const ReturnCodeReason kReturnCodes[] = {
    {0x7, 101},   {0x10, 102},  {0x11, 103},  {0x12, 104},  {0x13, 105},  {0x150, 106},
    {0x1, 107},   {0xA, 108},   {0x191, 109}, {0x190, 110}, {0x20, 111},  {0x21, 112},
    {0x30, 113},  {0x31, 114},  {0x32, 115},  {0x130, 116}, {0x40, 117},  {0x41, 118},
    {0x50, 120},  {0x6, 121},   {0x51, 122},  {0x54, 123},  {0x200, 124}, {0x5, 125},
    {0x2, 126},   {0x170, 127}, {0x65, 128},  {0x68, 129},  {0x60, 130},  {0x67, 131},
    {0x66, 132},  {0x64, 133},  {0x69, 134},  {0x62, 135},  {0x63, 136},  {0x6A, 137},
    {0x70, 138},  {0x71, 139},  {0x1A0, 140}, {0x1A1, 141}, {0x9, 142},   {0x1B0, 143},
    {0x1B1, 144}, {0x8, 145},   {0x82, 146},  {0x0, 147},   {0x90, 148},  {0x91, 149},
    {0xA3, 150},  {0xA0, 151},  {0xA1, 152},  {0xA2, 153},  {0xA4, 154},  {0x121, 155},
    {0x120, 156}, {0x160, 157}, {0xB0, 158},  {0xB1, 159},  {0xB6, 160},  {0xB3, 161},
    {0xB4, 162},  {0xB5, 163},  {0xB7, 164},  {0xB8, 165},  {0xC0, 166},  {0xC1, 167},
    {0x3, 168},   {0x180, 169}, {0xD0, 170},  {0xD1, 171},  {0xE0, 172},  {0xE1, 173},
    {0xE2, 174},  {0xF0, 175},  {0xF1, 176},  {0xF2, 177},  {0x100, 178}, {0x104, 179},
    {0x101, 180}, {0x102, 181}, {0x105, 182}, {0x103, 183}, {0x110, 184}, {0x112, 185},
    {0x113, 186}, {0x114, 187}, {0x115, 188},
};

// The numbers are bare reasons. loadTexts packs each one with the library code taken at run time
// before OpenSSL sees it. Entries 119 and 189..197 match the TVGE_R_ macros of the header.
const ERR_STRING_DATA kTvgeTexts[] = {
    {101, "pkcs11 arguments bad"},
    {102, "pkcs11 attribute read only"},
    {103, "pkcs11 attribute sensitive"},
    {104, "pkcs11 attribute type invalid"},
    {105, "pkcs11 attribute value invalid"},
    {106, "pkcs11 buffer too small"},
    {107, "pkcs11 cancel"},
    {108, "pkcs11 cant lock"},
    {109, "pkcs11 cryptoki already initialized"},
    {110, "pkcs11 cryptoki not initialized"},
    {111, "pkcs11 data invalid"},
    {112, "pkcs11 data len range"},
    {113, "pkcs11 device error"},
    {114, "pkcs11 device memory"},
    {115, "pkcs11 device removed"},
    {116, "pkcs11 domain params invalid"},
    {117, "pkcs11 encrypted data invalid"},
    {118, "pkcs11 encrypted data len range"},
    {120, "pkcs11 function canceled"},
    {121, "pkcs11 function failed"},
    {122, "pkcs11 function not parallel"},
    {123, "pkcs11 function not supported"},
    {124, "pkcs11 function rejected"},
    {125, "pkcs11 general error"},
    {126, "pkcs11 host memory"},
    {127, "pkcs11 information sensitive"},
    {128, "pkcs11 key changed"},
    {129, "pkcs11 key function not permitted"},
    {130, "pkcs11 key handle invalid"},
    {131, "pkcs11 key indigestible"},
    {132, "pkcs11 key needed"},
    {133, "pkcs11 key not needed"},
    {134, "pkcs11 key not wrappable"},
    {135, "pkcs11 key size range"},
    {136, "pkcs11 key type inconsistent"},
    {137, "pkcs11 key unextractable"},
    {138, "pkcs11 mechanism invalid"},
    {139, "pkcs11 mechanism param invalid"},
    {140, "pkcs11 mutex bad"},
    {141, "pkcs11 mutex not locked"},
    {142, "pkcs11 need to create threads"},
    {143, "pkcs11 new pin mode"},
    {144, "pkcs11 next otp"},
    {145, "pkcs11 no event"},
    {146, "pkcs11 object handle invalid"},
    {147, "pkcs11 ok"},
    {148, "pkcs11 operation active"},
    {149, "pkcs11 operation not initialized"},
    {150, "pkcs11 pin expired"},
    {151, "pkcs11 pin incorrect"},
    {152, "pkcs11 pin invalid"},
    {153, "pkcs11 pin len range"},
    {154, "pkcs11 pin locked"},
    {155, "pkcs11 random no rng"},
    {156, "pkcs11 random seed not supported"},
    {157, "pkcs11 saved state invalid"},
    {158, "pkcs11 session closed"},
    {159, "pkcs11 session count"},
    {160, "pkcs11 session exists"},
    {161, "pkcs11 session handle invalid"},
    {162, "pkcs11 session parallel not supported"},
    {163, "pkcs11 session read only"},
    {164, "pkcs11 session read only exists"},
    {165, "pkcs11 session read write so exists"},
    {166, "pkcs11 signature invalid"},
    {167, "pkcs11 signature len range"},
    {168, "pkcs11 slot id invalid"},
    {169, "pkcs11 state unsaveable"},
    {170, "pkcs11 template incomplete"},
    {171, "pkcs11 template inconsistent"},
    {172, "pkcs11 token not present"},
    {173, "pkcs11 token not recognized"},
    {174, "pkcs11 token write protected"},
    {175, "pkcs11 unwrapping key handle invalid"},
    {176, "pkcs11 unwrapping key size range"},
    {177, "pkcs11 unwrapping key type inconsistent"},
    {178, "pkcs11 user already logged in"},
    {179, "pkcs11 user another already logged in"},
    {180, "pkcs11 user not logged in"},
    {181, "pkcs11 user pin not initialized"},
    {182, "pkcs11 user too many types"},
    {183, "pkcs11 user type invalid"},
    {184, "pkcs11 wrapped key invalid"},
    {185, "pkcs11 wrapped key len range"},
    {186, "pkcs11 wrapping key handle invalid"},
    {187, "pkcs11 wrapping key size range"},
    {188, "pkcs11 wrapping key type inconsistent"},
    {119, "unknown oid"},
    {189, "wrong big number"},
    {190, "unknown key type"},
    {191, "unable to find any session"},
    {192, "digest context has no token digest record"},
    {193, "digest context has no data"},
    {194, "token digest record cannot be allocated"},
    {195, "token digest longer than 64 bytes"},
    {196, "token digest already ended"},
    {197, "token digest cannot be shared"},
};

// Reasons 100..137, one per GOST_R_ macro of the header. Any new macro needs its text here, or
// OpenSSL prints the error without one.
const ERR_STRING_DATA kGostTexts[] = {
    {100, "bad key parameters format"},
    {101, "bad pkey parameters format"},
    {102, "cannot pack ephemeral key"},
    {103, "ctrl call failed"},
    {104, "error computing shared key"},
    {105, "error parsing key transport info"},
    {106, "error point mul"},
    {107, "incompatible algorithms"},
    {108, "incompatible peer key"},
    {109, "invalid cipher params"},
    {110, "invalid cipher param oid"},
    {111, "invalid digest type"},
    {112, "invalid iv length"},
    {113, "invalid mac key length"},
    {114, "invalid paramset"},
    {115, "key is not initialized"},
    {116, "key parameters missing"},
    {117, "mac key not set"},
    {118, "no parameters set"},
    {119, "no peer key"},
    {120, "no private part of non ephemeral keypair"},
    {121, "public key undefined"},
    {122, "rng error"},
    {123, "signature mismatch"},
    {124, "signature parts greater than q"},
    {125, "ukm not set"},
    {126, "unsupported cipher ctl command"},
    {127, "unsupported parameter set"},
    {128, "wrong key type"},
    {129, "error parsing cipher nid"},
    {130, "invalid mac params"},
    {131, "invalid buffer size"},
    {132, "engine already loaded in this process"},
    {133, "no engine is the default for the key type"},
    {134, "no such setting"},
    {135, "invalid mac key size"},
    {136, "invalid mac size"},
    {137, "another engine is the default for the key type"},
};

// One per error library. The code is 0 until first asked for and then stays fixed for the process.
// The loaded flag tells whether the texts are in OpenSSL's table, so that loading and unloading
// each act only once.
struct Library {
    const char* name;  // what OpenSSL prints for the library
    std::atomic<int> code{0};
    std::atomic<bool> loaded{false};
};

Library g_tvge{"tvgost token routines"};
Library g_gost{"tvgost routines"};

// Takes a library number on first use. Two threads may both see 0 and each take a fresh number,
// but compare_exchange_strong lets only the first store its number. For the loser, the call writes
// the stored code into `code`, which is then returned, so every caller gets the same number and
// the loser's number goes unused.
int libraryCode(Library& library) {
    int code = library.code.load();
    if (code == 0) {
        const int fresh = ERR_get_next_error_library();
        if (!library.code.compare_exchange_strong(code, fresh)) {
            return code;
        }
        code = fresh;
    }
    return code;
}

// Registers the library's name and reason texts; `registered` has room for both and the end.
// OpenSSL keeps pointers into `registered` until the texts are unloaded.
template <size_t N>
int loadTexts(Library& library, const ERR_STRING_DATA (&texts)[N],
              ERR_STRING_DATA (&registered)[1 + N + 1]) {
    const int lib = libraryCode(library);
    // The code is taken before this check, so it exists even when the texts are already loaded. A
    // second load returns 1 without registering anything again.
    if (library.loaded.exchange(true)) {
        return 1;
    }
    // The entry with reason 0 names the library itself, which is what OpenSSL prints as the
    // library name.
    registered[0] = {ERR_PACK(lib, 0, 0), library.name};
    for (size_t i = 0; i < N; ++i) {
        // The function part is 0: errors name the raising function through ERR_set_debug instead.
        registered[1 + i].error = ERR_PACK(lib, 0, texts[i].error);
        registered[1 + i].string = texts[i].string;
    }
    // The zero entry ends the list for ERR_load_strings_const. The registered arrays are static,
    // so the pointers OpenSSL keeps stay valid until unloadTexts.
    registered[1 + N] = {0, nullptr};
    ERR_load_strings_const(registered);
    return 1;
}

// Takes the texts out of OpenSSL's table: once this file is unloaded they would lead nowhere.
void unloadTexts(Library& library, ERR_STRING_DATA* registered) {
    // Unloads only if the texts were loaded, and only once. The code read here is nonzero because
    // loadTexts took it before setting loaded.
    if (library.loaded.exchange(false)) {
        ERR_unload_strings(library.code.load(), registered);
    }
}

// ERR_new must come first: it opens the record that ERR_set_debug and ERR_set_error then fill. The
// detail is passed through "%s", so a '%' in a setting's text is not read as a format directive.
void raise(Library& library, const char* function, int reason, const char* file, int line,
           const char* detail = nullptr) {
    ERR_new();
    ERR_set_debug(file, line, function);
    if (detail != nullptr) {
        ERR_set_error(libraryCode(library), reason, "%s", detail);
    } else {
        ERR_set_error(libraryCode(library), reason, nullptr);
    }
}

// The counts come from the arrays, so each registered array has room for the name entry, every
// text and the end entry. For example, kGostTexts has 38 entries, so g_gostRegistered holds 40.
constexpr size_t kTvgeCount = sizeof kTvgeTexts / sizeof kTvgeTexts[0];
constexpr size_t kGostCount = sizeof kGostTexts / sizeof kGostTexts[0];
ERR_STRING_DATA g_tvgeRegistered[1 + kTvgeCount + 1];
ERR_STRING_DATA g_gostRegistered[1 + kGostCount + 1];

}  // namespace

// Takes the TVGE library number on the first call, loaded or not.
int ERR_TVGE_lib() {
    return libraryCode(g_tvge);
}

int ERR_GOST_lib() {
    return libraryCode(g_gost);
}

// The function-code argument is ignored. The error names this wrapper as the raising function,
// unlike ERR_TVGE_raise.
void ERR_TVGE_error(int, int reason, const char* file, int line) {
    raise(g_tvge, "ERR_TVGE_error", reason, file, line);
}

void ERR_GOST_error(int, int reason, const char* file, int line) {
    raise(g_gost, "ERR_GOST_error", reason, file, line);
}

void ERR_TVGE_raise(const char* function, int reason, const char* file, int line) {
    raise(g_tvge, function, reason, file, line);
}

void ERR_GOST_raise(const char* function, int reason, const char* file, int line) {
    raise(g_gost, function, reason, file, line);
}

void ERR_GOST_raise_detail(const char* function, int reason, const char* detail, const char* file,
                           int line) {
    raise(g_gost, function, reason, file, line, detail);
}

// If gost_error_library_named finds a library registered under the name "tvgost routines", the
// error goes there, so its text is the one already in OpenSSL's table. When it returns 0, this
// copy's own code is used instead, taking a number if none is held yet.
void ERR_GOST_raise_already_loaded(const char* function, const char* file, int line) {
    const int loaded = gost_error_library_named(g_gost.name);
    ERR_new();
    ERR_set_debug(file, line, function);
    ERR_set_error(loaded != 0 ? loaded : libraryCode(g_gost), GOST_R_ENGINE_ALREADY_LOADED,
                  nullptr);
}

// Always returns 1, since loadTexts has no failing path.
int ERR_load_TVGE_strings() {
    return loadTexts(g_tvge, kTvgeTexts, g_tvgeRegistered);
}

int ERR_load_GOST_strings() {
    return loadTexts(g_gost, kGostTexts, g_gostRegistered);
}

void ERR_unload_TVGE_strings() {
    unloadTexts(g_tvge, g_tvgeRegistered);
}

void ERR_unload_GOST_strings() {
    unloadTexts(g_gost, g_gostRegistered);
}

// The table is searched linearly; for example, rv 0x150 gives reason 106. A code not in the table
// gives ERR_R_INTERNAL_ERROR, OpenSSL's common reason rather than a TVGE text.
int ckr_to_tvge_reason(CK_RV rv) {
    for (const ReturnCodeReason& entry : kReturnCodes) {
        if (entry.rv == rv) {
            return entry.reason;
        }
    }
    return ERR_R_INTERNAL_ERROR;
}
