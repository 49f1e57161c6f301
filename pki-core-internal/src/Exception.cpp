// The OpenSSL error table of OpensslException and the verify-result mapping of processX509Error.
#include "Exception.h"

#include <openssl/err.h>

#include <map>

#include "err.h"
#include "gost_err.h"

namespace {

// Stand-ins for the library numbers OpenSSL hands the token access library and the GOST engine
// at run time; replaced by the real numbers when the map is built.
constexpr int kTokenLibrary = 128;
constexpr int kEngineLibrary = 130;

struct ErrorRow {
    int library;
    int reason;  // 0: any reason of the library without a row of its own
    int code;
};

// clang-format off
const ErrorRow kErrorRows[] = {
    // Token access library: PKCS#11 return values as reasons, then the library's own reasons.
    {kTokenLibrary, 2, 15},  // CKR_HOST_MEMORY
    {kTokenLibrary, 6, 31},  // CKR_FUNCTION_FAILED
    {kTokenLibrary, 7, 2},  // CKR_ARGUMENTS_BAD
    {kTokenLibrary, 16, 89},  // CKR_ATTRIBUTE_READ_ONLY
    {kTokenLibrary, 19, 98},  // CKR_ATTRIBUTE_VALUE_INVALID
    {kTokenLibrary, 32, 27},  // CKR_DATA_INVALID
    {kTokenLibrary, 48, 26},  // CKR_DEVICE_ERROR
    {kTokenLibrary, 49, 15},  // CKR_DEVICE_MEMORY
    {kTokenLibrary, 84, 28},  // CKR_FUNCTION_NOT_SUPPORTED
    {kTokenLibrary, 99, 25},  // CKR_KEY_TYPE_INCONSISTENT
    {kTokenLibrary, 104, 29},  // CKR_KEY_FUNCTION_NOT_PERMITTED
    {kTokenLibrary, 112, 147},  // CKR_MECHANISM_INVALID
    {kTokenLibrary, 160, 17},  // CKR_PIN_INCORRECT
    {kTokenLibrary, 162, 16},  // CKR_PIN_LEN_RANGE
    {kTokenLibrary, 163, 122},  // CKR_PIN_EXPIRED
    {kTokenLibrary, 164, 18},  // CKR_PIN_LOCKED
    {kTokenLibrary, 179, 24},  // CKR_SESSION_HANDLE_INVALID
    {kTokenLibrary, 209, 28},  // CKR_TEMPLATE_INCONSISTENT
    {kTokenLibrary, 224, 3},  // CKR_TOKEN_NOT_PRESENT
    {kTokenLibrary, 257, 19},  // CKR_USER_NOT_LOGGED_IN
    {kTokenLibrary, 272, 94},  // CKR_WRAPPED_KEY_INVALID
    {kTokenLibrary, 400, 14},  // CKR_CRYPTOKI_NOT_INITIALIZED
    {kTokenLibrary, 512, 30},  // CKR_FUNCTION_REJECTED
    {kTokenLibrary, 1025, 14},  // "Unable to load PKCS#11 module"
    {kTokenLibrary, 1026, 14},  // "Already loaded module for PKCS11 context"
    {kTokenLibrary, 1027, 14},  // "Symbol not found in PKCS#11 module"
    {kTokenLibrary, 1029, 14},  // "No session open"
    {kTokenLibrary, 1032, 15},  // "Insufficient memory"
    {kTokenLibrary, 1034, 21},  // "Multiple keys have the same ID"
    {kTokenLibrary, 1035, 20},  // "Key not found in cache"
    {kTokenLibrary, 1037, 22},  // "Certificate not found in cache"
    {kTokenLibrary, 1041, 167},  // the module's vendor-defined return code 0x80000003
    {kTokenLibrary, 1046, 168},  // the module's vendor-defined return code 0x8000000A ("Inappropriate PIN")
    {kTokenLibrary, 1047, 169},  // the module's vendor-defined return code 0x8000000B ("PIN is contained in history")
    {kTokenLibrary, 1048, 184},  // "Binary file was not found on device"
    {kTokenLibrary, 1049, 185},  // "Binary file cannot be removed from device"
    {kTokenLibrary, 1050, 186},  // "Binary file name must not be empty"
    {kTokenLibrary, 1051, 187},  // "Binary file size is larger than acceptable"
    {kTokenLibrary, 1052, 188},  // "Binary file with the same name already exists"
    {kTokenLibrary, 1053, 189},  // "Failed to enumerate binary files from device"
    {kTokenLibrary, 1054, 190},  // "Limit on the amount of binary files on device exceeded"
    // GOST engine (TVGE).
    {kEngineLibrary, 101, 2},  // "pkcs11 arguments bad"
    {kEngineLibrary, 102, 89},  // "pkcs11 attribute read only"
    {kEngineLibrary, 103, 96},  // "pkcs11 attribute sensitive"
    {kEngineLibrary, 104, 97},  // "pkcs11 attribute type invalid"
    {kEngineLibrary, 105, 98},  // "pkcs11 attribute value invalid"
    {kEngineLibrary, 106, 99},  // "pkcs11 buffer too small"
    {kEngineLibrary, 107, 100},  // "pkcs11 cancel"
    {kEngineLibrary, 108, 101},  // "pkcs11 cant lock"
    {kEngineLibrary, 109, 102},  // "pkcs11 cryptoki already initialized"
    {kEngineLibrary, 110, 14},  // "pkcs11 cryptoki not initialized"
    {kEngineLibrary, 111, 27},  // "pkcs11 data invalid"
    {kEngineLibrary, 112, 103},  // "pkcs11 data len range"
    {kEngineLibrary, 113, 26},  // "pkcs11 device error"
    {kEngineLibrary, 114, 15},  // "pkcs11 device memory"
    {kEngineLibrary, 115, 107},  // "pkcs11 device removed"
    {kEngineLibrary, 116, 108},  // "pkcs11 domain params invalid"
    {kEngineLibrary, 117, 109},  // "pkcs11 encrypted data invalid"
    {kEngineLibrary, 118, 110},  // "pkcs11 encrypted data len range"
    {kEngineLibrary, 119, 134},  // "unknown oid"
    {kEngineLibrary, 120, 111},  // "pkcs11 function canceled"
    {kEngineLibrary, 121, 31},  // "pkcs11 function failed"
    {kEngineLibrary, 122, 104},  // "pkcs11 function not parallel"
    {kEngineLibrary, 123, 28},  // "pkcs11 function not supported"
    {kEngineLibrary, 124, 30},  // "pkcs11 function rejected"
    {kEngineLibrary, 125, 105},  // "pkcs11 general error"
    {kEngineLibrary, 126, 15},  // "pkcs11 host memory"
    {kEngineLibrary, 127, 106},  // "pkcs11 information sensitive"
    {kEngineLibrary, 129, 29},  // "pkcs11 key function not permitted"
    {kEngineLibrary, 130, 112},  // "pkcs11 key handle invalid"
    {kEngineLibrary, 131, 113},  // "pkcs11 key indigestible"
    {kEngineLibrary, 132, 114},  // "pkcs11 key needed"
    {kEngineLibrary, 133, 115},  // "pkcs11 key not needed"
    {kEngineLibrary, 134, 116},  // "pkcs11 key not wrappable"
    {kEngineLibrary, 135, 117},  // "pkcs11 key size range"
    {kEngineLibrary, 136, 25},  // "pkcs11 key type inconsistent"
    {kEngineLibrary, 137, 118},  // "pkcs11 key unextractable"
    {kEngineLibrary, 138, 147},  // "pkcs11 mechanism invalid"
    {kEngineLibrary, 139, 148},  // "pkcs11 mechanism param invalid"
    {kEngineLibrary, 140, 141},  // "pkcs11 mutex bad"
    {kEngineLibrary, 141, 142},  // "pkcs11 mutex not locked"
    {kEngineLibrary, 142, 162},  // "pkcs11 need to create threads"
    {kEngineLibrary, 143, 163},  // "pkcs11 new pin mode"
    {kEngineLibrary, 144, 164},  // "pkcs11 next otp"
    {kEngineLibrary, 145, 165},  // "pkcs11 no event"
    {kEngineLibrary, 146, 143},  // "pkcs11 object handle invalid"
    {kEngineLibrary, 147, 144},  // "pkcs11 ok"
    {kEngineLibrary, 148, 145},  // "pkcs11 operation active"
    {kEngineLibrary, 149, 146},  // "pkcs11 operation not initialized"
    {kEngineLibrary, 150, 122},  // "pkcs11 pin expired"
    {kEngineLibrary, 151, 17},  // "pkcs11 pin incorrect"
    {kEngineLibrary, 152, 123},  // "pkcs11 pin invalid"
    {kEngineLibrary, 153, 16},  // "pkcs11 pin len range"
    {kEngineLibrary, 154, 18},  // "pkcs11 pin locked"
    {kEngineLibrary, 155, 124},  // "pkcs11 random no rng"
    {kEngineLibrary, 156, 125},  // "pkcs11 random seed not supported"
    {kEngineLibrary, 157, 126},  // "pkcs11 saved state invalid"
    {kEngineLibrary, 158, 119},  // "pkcs11 session closed"
    {kEngineLibrary, 159, 120},  // "pkcs11 session count"
    {kEngineLibrary, 160, 121},  // "pkcs11 session exists"
    {kEngineLibrary, 161, 24},  // "pkcs11 session handle invalid"
    {kEngineLibrary, 162, 137},  // "pkcs11 session parallel not supported"
    {kEngineLibrary, 163, 138},  // "pkcs11 session read only"
    {kEngineLibrary, 164, 139},  // "pkcs11 session read only exists"
    {kEngineLibrary, 165, 140},  // "pkcs11 session read write so exists"
    {kEngineLibrary, 166, 149},  // "pkcs11 signature invalid"
    {kEngineLibrary, 167, 150},  // "pkcs11 signature len range"
    {kEngineLibrary, 168, 151},  // "pkcs11 slot id invalid"
    {kEngineLibrary, 169, 152},  // "pkcs11 state unsaveable"
    {kEngineLibrary, 170, 153},  // "pkcs11 template incomplete"
    {kEngineLibrary, 171, 28},  // "pkcs11 template inconsistent"
    {kEngineLibrary, 172, 3},  // "pkcs11 token not present"
    {kEngineLibrary, 173, 131},  // "pkcs11 token not recognized"
    {kEngineLibrary, 174, 132},  // "pkcs11 token write protected"
    {kEngineLibrary, 175, 155},  // "pkcs11 unwrapping key handle invalid"
    {kEngineLibrary, 176, 156},  // "pkcs11 unwrapping key size range"
    {kEngineLibrary, 177, 157},  // "pkcs11 unwrapping key type inconsistent"
    {kEngineLibrary, 178, 93},  // "pkcs11 user already logged in"
    {kEngineLibrary, 179, 154},  // "pkcs11 user another already logged in"
    {kEngineLibrary, 180, 19},  // "pkcs11 user not logged in"
    {kEngineLibrary, 181, 127},  // "pkcs11 user pin not initialized"
    {kEngineLibrary, 182, 128},  // "pkcs11 user too many types"
    {kEngineLibrary, 183, 129},  // "pkcs11 user type invalid"
    {kEngineLibrary, 184, 94},  // "pkcs11 wrapped key invalid"
    {kEngineLibrary, 185, 158},  // "pkcs11 wrapped key len range"
    {kEngineLibrary, 186, 159},  // "pkcs11 wrapping key handle invalid"
    {kEngineLibrary, 187, 160},  // "pkcs11 wrapping key size range"
    {kEngineLibrary, 188, 161},  // "pkcs11 wrapping key type inconsistent"
    {kEngineLibrary, 189, 135},  // "wrong big number"
    {kEngineLibrary, 190, 133},  // "unknown key type"
    {kEngineLibrary, 191, 136},  // "unable to find any session"
    // OpenSSL's own libraries.
    {ERR_LIB_ASN1, 0, 33},  // any reason without its own row
    {ERR_LIB_PEM, 0, 34},  // any reason without its own row
    {ERR_LIB_PEM, 100, 32},  // bad base64 decode
    {ERR_LIB_CMS, 175, 91},  // certificate already present
    {ERR_LIB_X509, 116, 20},  // key values mismatch
    {ERR_LIB_EVP, 130, 94},  // invalid key length
    {ERR_LIB_TS, 107, 170},  // no time stamp token
    {ERR_LIB_TS, 102, 2},  // invalid null pointer
    {ERR_LIB_TS, 114, 171},  // wrong content type
    {ERR_LIB_TS, 110, 172},  // there must be one signer
    {ERR_LIB_TS, 106, 173},  // no content
    {ERR_LIB_TS, 101, 174},  // ess signing certificate error
    {ERR_LIB_TS, 113, 175},  // unsupported version
    {ERR_LIB_TS, 108, 176},  // policy mismatch
    {ERR_LIB_TS, 105, 177},  // nonce not returned
    {ERR_LIB_TS, 112, 178},  // tsa untrusted
    {ERR_LIB_X509V3, 110, 179},  // invalid object identifier
    {ERR_LIB_OBJ, 103, 183},  // unknown object name
    {ERR_LIB_PROV, 100, 167},  // bad decrypt
};
// clang-format on

using ErrorMap = std::map<int, std::map<int, int>>;

ErrorMap buildErrorMap() {
    const int tokenLibrary = ERR_libp11_lib();
    const int engineLibrary = ERR_TVGE_lib();
    ErrorMap map;
    for (const ErrorRow& row : kErrorRows) {
        int library = row.library;
        if (library == kTokenLibrary) {
            library = tokenLibrary;
        } else if (library == kEngineLibrary) {
            library = engineLibrary;
        }
        map[library][row.reason] = row.code;
    }
    return map;
}

const ErrorMap& errorMap() {
    static const ErrorMap map = buildErrorMap();
    return map;
}

constexpr int kDefaultCode = 1;

int codeFor(unsigned long error) {
    const bool system = (error & 0x80000000UL) != 0;
    const int library = system ? ERR_LIB_SYS : static_cast<int>((error >> 23) & 0xFF);
    const ErrorMap& map = errorMap();
    const auto reasons = map.find(library);
    if (reasons == map.end()) {
        return kDefaultCode;
    }
    const int reason = static_cast<int>(system ? (error & 0x7FFFFFFFUL) : (error & 0x7FFFFFUL));
    if (const auto row = reasons->second.find(reason); row != reasons->second.end()) {
        return row->second;
    }
    if (const auto row = reasons->second.find(0); row != reasons->second.end()) {
        return row->second;
    }
    return kDefaultCode;
}

}  // namespace

OpensslException::OpensslException() noexcept : OpensslException(ERR_peek_last_error()) {}

OpensslException::OpensslException(unsigned long error) noexcept : m_code(kDefaultCode) {
    ERR_clear_error();
    try {
        m_code = codeFor(error);
    } catch (...) {
        // Only lack of memory can fail here; the number stays the default, OpenSSL's text says
        // more.
    }
    ERR_error_string_n(error, m_text, sizeof m_text);
}

namespace {

struct VerifyRow {
    int result;  // 0: the class has no verify result
    void (*raise)();
};

#define TV_VERIFY_ROW(Name, Code, VerifyResult, Text) \
    {VerifyResult, [] { BOOST_THROW_EXCEPTION(Name()); }},
const VerifyRow kVerifyRows[] = {TV_EXCEPTION_LIST(TV_VERIFY_ROW)};
#undef TV_VERIFY_ROW

}  // namespace

void processX509Error(int verifyResult) {
    for (const VerifyRow& row : kVerifyRows) {
        if (row.result != 0 && row.result == verifyResult) {
            row.raise();
        }
    }
    BOOST_THROW_EXCEPTION(CertificateVerificationException());
}
