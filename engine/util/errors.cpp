// Error libraries of the engine: library numbers, reason tables and the two reason maps.
#include "util/errors.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "gost-common/error_library.h"
#include "gost-common/gost_key_types.h"

namespace tveng {
namespace {

// Pairs one PKCS#11 return value with its reason text. reasonOfCkRv searches these pairs by value.
struct CkrName {
    CK_RV rv;
    const char* name;  // reason text: "pkcs11_" + the name without "CKR_", lower case
};

// The 87 return values that have their own reason.
const CkrName kCkrNames[] = {
    {CKR_OK, "pkcs11_ok"},
    {CKR_CANCEL, "pkcs11_cancel"},
    {CKR_HOST_MEMORY, "pkcs11_host_memory"},
    {CKR_SLOT_ID_INVALID, "pkcs11_slot_id_invalid"},
    {CKR_GENERAL_ERROR, "pkcs11_general_error"},
    {CKR_FUNCTION_FAILED, "pkcs11_function_failed"},
    {CKR_ARGUMENTS_BAD, "pkcs11_arguments_bad"},
    {CKR_NO_EVENT, "pkcs11_no_event"},
    {CKR_NEED_TO_CREATE_THREADS, "pkcs11_need_to_create_threads"},
    {CKR_CANT_LOCK, "pkcs11_cant_lock"},
    {CKR_ATTRIBUTE_READ_ONLY, "pkcs11_attribute_read_only"},
    {CKR_ATTRIBUTE_SENSITIVE, "pkcs11_attribute_sensitive"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "pkcs11_attribute_type_invalid"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "pkcs11_attribute_value_invalid"},
    {CKR_DATA_INVALID, "pkcs11_data_invalid"},
    {CKR_DATA_LEN_RANGE, "pkcs11_data_len_range"},
    {CKR_DEVICE_ERROR, "pkcs11_device_error"},
    {CKR_DEVICE_MEMORY, "pkcs11_device_memory"},
    {CKR_DEVICE_REMOVED, "pkcs11_device_removed"},
    {CKR_ENCRYPTED_DATA_INVALID, "pkcs11_encrypted_data_invalid"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "pkcs11_encrypted_data_len_range"},
    {CKR_FUNCTION_CANCELED, "pkcs11_function_canceled"},
    {CKR_FUNCTION_NOT_PARALLEL, "pkcs11_function_not_parallel"},
    {CKR_FUNCTION_NOT_SUPPORTED, "pkcs11_function_not_supported"},
    {CKR_KEY_HANDLE_INVALID, "pkcs11_key_handle_invalid"},
    {CKR_KEY_SIZE_RANGE, "pkcs11_key_size_range"},
    {CKR_KEY_TYPE_INCONSISTENT, "pkcs11_key_type_inconsistent"},
    {CKR_KEY_NOT_NEEDED, "pkcs11_key_not_needed"},
    {CKR_KEY_CHANGED, "pkcs11_key_changed"},
    {CKR_KEY_NEEDED, "pkcs11_key_needed"},
    {CKR_KEY_INDIGESTIBLE, "pkcs11_key_indigestible"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "pkcs11_key_function_not_permitted"},
    {CKR_KEY_NOT_WRAPPABLE, "pkcs11_key_not_wrappable"},
    {CKR_KEY_UNEXTRACTABLE, "pkcs11_key_unextractable"},
    {CKR_MECHANISM_INVALID, "pkcs11_mechanism_invalid"},
    {CKR_MECHANISM_PARAM_INVALID, "pkcs11_mechanism_param_invalid"},
    {CKR_OBJECT_HANDLE_INVALID, "pkcs11_object_handle_invalid"},
    {CKR_OPERATION_ACTIVE, "pkcs11_operation_active"},
    {CKR_OPERATION_NOT_INITIALIZED, "pkcs11_operation_not_initialized"},
    {CKR_PIN_INCORRECT, "pkcs11_pin_incorrect"},
    {CKR_PIN_INVALID, "pkcs11_pin_invalid"},
    {CKR_PIN_LEN_RANGE, "pkcs11_pin_len_range"},
    {CKR_PIN_EXPIRED, "pkcs11_pin_expired"},
    {CKR_PIN_LOCKED, "pkcs11_pin_locked"},
    {CKR_SESSION_CLOSED, "pkcs11_session_closed"},
    {CKR_SESSION_COUNT, "pkcs11_session_count"},
    {CKR_SESSION_HANDLE_INVALID, "pkcs11_session_handle_invalid"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "pkcs11_session_parallel_not_supported"},
    {CKR_SESSION_READ_ONLY, "pkcs11_session_read_only"},
    {CKR_SESSION_EXISTS, "pkcs11_session_exists"},
    {CKR_SESSION_READ_ONLY_EXISTS, "pkcs11_session_read_only_exists"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "pkcs11_session_read_write_so_exists"},
    {CKR_SIGNATURE_INVALID, "pkcs11_signature_invalid"},
    {CKR_SIGNATURE_LEN_RANGE, "pkcs11_signature_len_range"},
    {CKR_TEMPLATE_INCOMPLETE, "pkcs11_template_incomplete"},
    {CKR_TEMPLATE_INCONSISTENT, "pkcs11_template_inconsistent"},
    {CKR_TOKEN_NOT_PRESENT, "pkcs11_token_not_present"},
    {CKR_TOKEN_NOT_RECOGNIZED, "pkcs11_token_not_recognized"},
    {CKR_TOKEN_WRITE_PROTECTED, "pkcs11_token_write_protected"},
    {CKR_UNWRAPPING_KEY_HANDLE_INVALID, "pkcs11_unwrapping_key_handle_invalid"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "pkcs11_unwrapping_key_size_range"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "pkcs11_unwrapping_key_type_inconsistent"},
    {CKR_USER_ALREADY_LOGGED_IN, "pkcs11_user_already_logged_in"},
    {CKR_USER_NOT_LOGGED_IN, "pkcs11_user_not_logged_in"},
    {CKR_USER_PIN_NOT_INITIALIZED, "pkcs11_user_pin_not_initialized"},
    {CKR_USER_TYPE_INVALID, "pkcs11_user_type_invalid"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "pkcs11_user_another_already_logged_in"},
    {CKR_USER_TOO_MANY_TYPES, "pkcs11_user_too_many_types"},
    {CKR_WRAPPED_KEY_INVALID, "pkcs11_wrapped_key_invalid"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "pkcs11_wrapped_key_len_range"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "pkcs11_wrapping_key_handle_invalid"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "pkcs11_wrapping_key_size_range"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "pkcs11_wrapping_key_type_inconsistent"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "pkcs11_random_seed_not_supported"},
    {CKR_RANDOM_NO_RNG, "pkcs11_random_no_rng"},
    {CKR_DOMAIN_PARAMS_INVALID, "pkcs11_domain_params_invalid"},
    {CKR_BUFFER_TOO_SMALL, "pkcs11_buffer_too_small"},
    {CKR_SAVED_STATE_INVALID, "pkcs11_saved_state_invalid"},
    {CKR_INFORMATION_SENSITIVE, "pkcs11_information_sensitive"},
    {CKR_STATE_UNSAVEABLE, "pkcs11_state_unsaveable"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "pkcs11_cryptoki_not_initialized"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "pkcs11_cryptoki_already_initialized"},
    {CKR_MUTEX_BAD, "pkcs11_mutex_bad"},
    {CKR_MUTEX_NOT_LOCKED, "pkcs11_mutex_not_locked"},
    {CKR_NEW_PIN_MODE, "pkcs11_new_pin_mode"},
    {CKR_NEXT_OTP, "pkcs11_next_otp"},
    {CKR_FUNCTION_REJECTED, "pkcs11_function_rejected"},
};

// A reason number and the text registered for it with OpenSSL.
struct NamedReason {
    int code;
    const char* text;
};

// Engine reasons other than the pkcs11_ family, with their fixed numbers.
const NamedReason kEngineReasons[] = {
    {100, "ambiguous_p11_uri"},
    {101, "buffer_too_small"},
    {102, "could_not_find_private_key"},
    {103, "could_not_find_public_key"},
    {104, "could_not_find_symbol_in_library"},
    {105, "could_not_find_token"},
    {106, "could_not_load_library"},
    {107, "could_not_unload_library"},
    {108, "crypt_bad_alg"},
    {109, "crypt_has_been_already_initialized"},
    {110, "crypt_invalid_key"},
    {111, "crypt_invalid_length"},
    {112, "crypt_invalid_paramset"},
    {113, "crypt_invalid_signature"},
    {114, "crypt_not_initialized"},
    {115, "crypt_not_padded"},
    {116, "crypt_overlapped_data"},
    {117, "crypt_rng_not_initialized"},
    {118, "crypt_unknown_error"},
    {119, "crypt_unsupported_alg"},
    {120, "crypt_unsupported_mode"},
    {121, "engine_has_been_already_created"},
    {122, "engine_has_not_been_initialized"},
    {123, "engine_not_default"},
    {124, "error_parsing_key_transport_info"},
    {125, "function_not_permitted"},
    {126, "invalid_cipher_param_oid"},
    {127, "invalid_iv_length"},
    {128, "invalid_mac_key_size"},
    {129, "mac_key_not_set"},
    {130, "mutex_lock_failed"},
    {132, "mutex_unlock_failed"},
    {134, "no_ec_group"},
    {135, "no_peer_key"},
    {136, "no_pkcs11_library_loaded"},
    {137, "no_public_key"},
    {226, "references_remained"},
    {227, "rng_error"},
    {228, "session_not_set"},
    {230, "unknown_key_type"},
    {231, "unknown_oid"},
    {232, "unsupported_attr_type"},
    {234, "value_has_been_already_set"},
    {235, "wrong_context"},
    {236, "wrong_ctrl"},
    {237, "wrong_data_from_token"},
    {238, "wrong_engine_id"},
    {239, "wrong_kek_len"},
    {240, "wrong_key"},
    {241, "wrong_key_len"},
    {242, "wrong_mac_len"},
    {244, "wrong_ukm_len"},
    {245, "wrong_uri"},
    {246, "wrong_digest_len"},
    {247, "empty_pin"},
};

// GOST library reasons, with numbers separate from the engine library's. The numbers are not in
// ascending order (128, 130 and 129 come between 113 and 114), and buildGostStrings copies them in
// the listed order.
const NamedReason kGostReasons[] = {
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
    {128, "invalid mac key size"},
    {130, "invalid mac params"},
    {129, "invalid mac size"},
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
};

// The 88 pkcs11_ reasons take the numbers 138 to 138 + 88 - 1 = 225. That range falls exactly
// between no_public_key (137) and references_remained (226) in kEngineReasons.
constexpr int kFirstPkcs11Reason = 138;

constexpr int kCkrCount = sizeof kCkrNames / sizeof kCkrNames[0];
// 87 listed values plus pkcs11_unknown_error, which has no CK_RV of its own, gives 88.
constexpr int kPkcs11Count = kCkrCount + 1;  // and pkcs11_unknown_error
constexpr int kEngineCount = sizeof kEngineReasons / sizeof kEngineReasons[0];
constexpr int kGostCount = sizeof kGostReasons / sizeof kGostReasons[0];

// pkcs11_ texts in ASCII order; the position gives the number from 138 on. Plain arrays only:
// the tables are still read while OpenSSL cleans up at exit, after static destructors.
const char* const* pkcs11Texts() {
    // Filled once, by the initialiser of the function-local `filled`, which C++ runs thread-safely
    // on the first call. After the sort, "pkcs11_arguments_bad" is first, so its number is 138,
    // and "pkcs11_wrapping_key_type_inconsistent" is last, at 225.
    static const char* sorted[kPkcs11Count];
    static const bool filled = [] {
        for (int i = 0; i < kCkrCount; ++i) {
            sorted[i] = kCkrNames[i].name;
        }
        sorted[kCkrCount] = "pkcs11_unknown_error";
        std::sort(sorted, sorted + kPkcs11Count,
                  [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        return true;
    }();
    (void)filled;
    return sorted;
}

int pkcs11ReasonOf(const char* text) {
    const char* const* texts = pkcs11Texts();
    // Linear search over all 88 texts on every call. The number is the text's sorted position plus
    // 138.
    for (int i = 0; i < kPkcs11Count; ++i) {
        if (std::strcmp(texts[i], text) == 0) {
            return kFirstPkcs11Reason + i;
        }
    }
    // A text not in the table gets the block's last number, 138 + 88 - 1 = 225.
    return kFirstPkcs11Reason + kPkcs11Count - 1;
}

// Zero means the library number has not been allocated yet; libraryNumber fills each slot on first
// use.
std::atomic<int> g_engineLib{0};
std::atomic<int> g_gostLib{0};
std::mutex g_libMutex;  // trivially destructible

// Double-checked allocation. The lock-free load serves every call after the first. The second
// load, taken under g_libMutex, means two threads racing on the first call still share one number,
// and ERR_get_next_error_library is called at most once per slot.
int libraryNumber(std::atomic<int>& slot) {
    int lib = slot.load();
    if (lib != 0) {
        return lib;
    }
    const std::lock_guard<std::mutex> guard(g_libMutex);
    lib = slot.load();
    if (lib == 0) {
        lib = ERR_get_next_error_library();
        slot.store(lib);
    }
    return lib;
}

// The names that OpenSSL prints for the two libraries.
constexpr const char* kEngineLibraryName = "tvengine routines";
// Both names are registered as the library entry, packed with reason 0, at the head of each string
// table.
constexpr const char* kGostLibraryName = "tvengine GOST routines";

// ERR_STRING_DATA arrays as OpenSSL wants them (the library's name, then its reasons), built once
// per library number.
template <int N>
struct StringTable {
    // The library-name entry, then N reasons, then the {0, nullptr} terminator. That is 1 + (55 +
    // 88) + 1 = 145 entries for the engine and 1 + 31 + 1 = 33 for GOST.
    ERR_STRING_DATA data[1 + N + 1];
    // Starts false as a zero-initialised global. It is set by a load and cleared by an unload,
    // always under g_libMutex, so repeated loads or unloads do nothing.
    bool loaded;
};

// Global, trivially destructible storage, so OpenSSL can still read these entries during its own
// cleanup at exit.
StringTable<kEngineCount + kPkcs11Count> g_engineStrings;
StringTable<kGostCount> g_gostStrings;

// Every entry is packed with the current library number and function 0. The table is rebuilt on
// each load, so it always matches the number in use.
void buildEngineStrings(int lib) {
    ERR_STRING_DATA* data = g_engineStrings.data;
    int n = 0;
    data[n++] = {ERR_PACK(lib, 0, 0), kEngineLibraryName};
    for (const NamedReason& r : kEngineReasons) {
        data[n++] = {ERR_PACK(lib, 0, r.code), r.text};
    }
    const char* const* texts = pkcs11Texts();
    for (int i = 0; i < kPkcs11Count; ++i) {
        data[n++] = {ERR_PACK(lib, 0, kFirstPkcs11Reason + i), texts[i]};
    }
    // ERR_load_strings stops at this all-zero entry.
    data[n] = {0, nullptr};
}

void buildGostStrings(int lib) {
    ERR_STRING_DATA* data = g_gostStrings.data;
    int n = 0;
    data[n++] = {ERR_PACK(lib, 0, 0), kGostLibraryName};
    for (const NamedReason& r : kGostReasons) {
        data[n++] = {ERR_PACK(lib, 0, r.code), r.text};
    }
    data[n] = {0, nullptr};
}

// OpenSSL 3 error raising: a new record, then the source position and function, then library and
// reason. Detail text goes through "%s", so a percent sign inside it is printed as-is rather than
// read as a format.
void raise(int lib, int reason, const char* file, int line, const char* func, const char* data) {
    ERR_new();
    ERR_set_debug(file, line, func);
    if (data != nullptr) {
        ERR_set_error(lib, reason, "%s", data);
    } else {
        ERR_set_error(lib, reason, nullptr);
    }
}

}  // namespace

int gostLibraryCode() {
    return libraryNumber(g_gostLib);
}

// The value is first matched to its name, then the name's sorted position gives the number. For
// example, CKR_ARGUMENTS_BAD maps to "pkcs11_arguments_bad" at position 0, which is 138. A value
// missing from kCkrNames gets the number of "pkcs11_unknown_error".
int reasonOfCkRv(CK_RV rv) {
    for (const CkrName& entry : kCkrNames) {
        if (entry.rv == rv) {
            return pkcs11ReasonOf(entry.name);
        }
    }
    return pkcs11ReasonOf("pkcs11_unknown_error");
}

// Codes 1 to 17 each have a reason. Codes 3, 6 and 8 map to OpenSSL's common reasons rather than
// engine ones. Every other code, including 0 and negatives, becomes crypt_unknown_error.
int reasonOfCryptCode(int code) {
    switch (code) {
        case 1:
            return crypt_not_initialized;
        case 2:
            return crypt_has_been_already_initialized;
        case 3:
            return ERR_R_PASSED_INVALID_ARGUMENT;
        case 4:
            return rng_error;
        case 5:
            return crypt_bad_alg;
        case 6:
            return ERR_R_MALLOC_FAILURE;
        case 7:
            return crypt_invalid_length;
        case 8:
            return ERR_R_FATAL;
        case 9:
            return crypt_unsupported_alg;
        case 10:
            return crypt_invalid_key;
        case 11:
            return crypt_invalid_signature;
        case 12:
            return crypt_invalid_paramset;
        case 13:
            return crypt_not_padded;
        case 14:
            return crypt_unsupported_mode;
        case 15:
            return crypt_overlapped_data;
        case 16:
            return crypt_rng_not_initialized;
        case 17:
            return crypt_internal;
        default:
            return crypt_unknown_error;
    }
}

void raiseEngine(int reason, const char* file, int line, const char* function, const char* data) {
    raise(ERR_TVENG_library_code(), reason, file, line, function, data);
}

void raiseGost(int reason, const char* file, int line, const char* function) {
    raise(gostLibraryCode(), reason, file, line, function, nullptr);
}

// The fixed engine reasons are searched first, then the pkcs11_ block 138 to 225. For example, 138
// gives "pkcs11_arguments_bad". GOST reason numbers are not looked up here, so a number found in
// neither range gives nullptr.
const char* reasonText(int reason) {
    for (const NamedReason& r : kEngineReasons) {
        if (r.code == reason) {
            return r.text;
        }
    }
    if (reason >= kFirstPkcs11Reason && reason < kFirstPkcs11Reason + kPkcs11Count) {
        return pkcs11Texts()[reason - kFirstPkcs11Reason];
    }
    return nullptr;
}

void raiseAlreadyCreated(const char* file, int line, const char* function) {
    // When gost_error_library_named returns a non-zero library number for the engine library's
    // name, the error is raised there. Otherwise it goes to this file's own engine library.
    const int loaded = gost_error_library_named(kEngineLibraryName);
    raise(loaded != 0 ? loaded : ERR_TVENG_library_code(), engine_has_been_already_created, file,
          line, function, nullptr);
}

void raiseUntypedKey(int type, const char* file, int line, const char* function) {
    // A type that gost_key_type_served accepts gets ERR_R_INTERNAL_ERROR. Any other type gets
    // engine_not_default, with a detail naming the type's short name.
    if (gost_key_type_served(type)) {
        raise(ERR_TVENG_library_code(), ERR_R_INTERNAL_ERROR, file, line, function, nullptr);
        return;
    }
    const std::string detail = std::string("no engine is the default for ") + OBJ_nid2sn(type) +
                               " keys (ENGINE_set_default_pkey_asn1_meths)";
    // ERR_set_error formats the detail into the error record, so `detail` can be destroyed once
    // raise returns.
    raise(ERR_TVENG_library_code(), engine_not_default, file, line, function, detail.c_str());
}

void raiseCrypt(int code, const char* file, int line, const char* function) {
    const int reason = reasonOfCryptCode(code);
    // Only code 17 carries data, the text "crypt_internal"; every other code raises its reason
    // without detail.
    raise(ERR_TVENG_library_code(), reason, file, line, function,
          code == 17 ? "crypt_internal" : nullptr);
}

}  // namespace tveng

using namespace tveng;

extern "C" {

// Allocates the library number on the first call; every later call returns the same number.
int ERR_TVENG_library_code(void) {
    return libraryNumber(g_engineLib);
}

// The function code is ignored; the record names "ERR_XTENG_error" as the raising function.
void ERR_XTENG_error(int /*function*/, int reason, const char* file, int line) {
    raise(ERR_TVENG_library_code(), reason, file, line, "ERR_XTENG_error", nullptr);
}

void ERR_GOST_error(int /*function*/, int reason, const char* file, int line) {
    raise(gostLibraryCode(), reason, file, line, "ERR_GOST_error", nullptr);
}

int ERR_load_XTENG_strings(void) {
    // The library number is fetched before the guard is taken because libraryNumber may lock the
    // same non-recursive std::mutex. Fetching it under the guard would deadlock on the first call.
    const int lib = ERR_TVENG_library_code();
    const std::lock_guard<std::mutex> guard(g_libMutex);
    if (!g_engineStrings.loaded) {
        buildEngineStrings(lib);
        // ERR_load_strings receives the table built just above with this same number, so every
        // entry's library part matches `lib`.
        ERR_load_strings(lib, g_engineStrings.data);
        g_engineStrings.loaded = true;
    }
    return 1;
}

void ERR_unload_XTENG_strings(void) {
    const std::lock_guard<std::mutex> guard(g_libMutex);
    if (g_engineStrings.loaded) {
        // Reads the slot directly instead of calling ERR_TVENG_library_code, which could try to
        // lock g_libMutex again. Once loaded is true, the number has already been allocated.
        ERR_unload_strings(g_engineLib.load(), g_engineStrings.data);
        g_engineStrings.loaded = false;
    }
}

// The same sequence as the engine library: the number is fetched outside the lock, then the table
// is built and loaded at most once until the next unload.
int ERR_load_GOST_strings(void) {
    const int lib = gostLibraryCode();
    const std::lock_guard<std::mutex> guard(g_libMutex);
    if (!g_gostStrings.loaded) {
        buildGostStrings(lib);
        ERR_load_strings(lib, g_gostStrings.data);
        g_gostStrings.loaded = true;
    }
    return 1;
}

void ERR_unload_GOST_strings(void) {
    const std::lock_guard<std::mutex> guard(g_libMutex);
    if (g_gostStrings.loaded) {
        // Like the engine unload, the GOST slot is read directly so g_libMutex is not taken a
        // second time.
        ERR_unload_strings(g_gostLib.load(), g_gostStrings.data);
        g_gostStrings.loaded = false;
    }
}

}  // extern "C"
