// The page's named numbers of both plug-ins' scriptable objects, registered as read-only
// attributes.
#include "PageConstants.h"

namespace {

// One page constant: the attribute's name, its number, and which of two integer types the
// registered variant holds.
struct Constant {
    // Used unchanged as the property name the page reads on the scriptable object.
    const char* name;
    unsigned long value;
    bool isInt;  // CERT_CATEGORY_, CERT_INFO_ and DATA_FORMAT_ are held as int, the rest as
                 // unsigned long
};

// In registration order.
const Constant kConstants[] = {
    {"CERT_CATEGORY_UNSPEC", 0, true},
    {"CERT_CATEGORY_USER", 1, true},
    {"CERT_CATEGORY_CA", 2, true},
    {"CERT_CATEGORY_OTHER", 3, true},
    {"CERT_INFO_SERIAL_NUMBER", 0, true},
    {"CIPHER_ALGORITHM_AES128", 4, false},
    {"CIPHER_ALGORITHM_AES192", 8, false},
    {"CIPHER_ALGORITHM_AES256", 16, false},
    {"CIPHER_ALGORITHM_GOST28147", 32, false},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2001", 1, false},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2012_256", 2, false},
    {"PUBLIC_KEY_ALGORITHM_EXCHANGE_VKO_GOST3410_2012_512", 4, false},
    {"KEY_TYPE_COMMON", 0, false},
    {"KEY_TYPE_JOURNAL", 1, false},
    {"TOKEN_TYPE_TAVINEL_ONYX", 1, false},
    {"TOKEN_TYPE_TAVINEL_ONYX_SC", 4, false},
    {"TOKEN_TYPE_TAVINEL_LUMEN", 2, false},
    {"TOKEN_TYPE_TAVINEL_VERIPAD_2", 3, false},
    {"TOKEN_TYPE_UNKNOWN", 0, false},
    {"INTERFACE_TYPE_USB", 1, false},
    {"INTERFACE_TYPE_BT", 2, false},
    {"INTERFACE_TYPE_UART", 4, false},
    {"INTERFACE_TYPE_ISO", 8, false},
    {"INTERFACE_TYPE_SD", 16, false},
    {"INTERFACE_TYPE_NFC_TYPE_A", 128, false},
    {"INTERFACE_TYPE_NFC_TYPE_B", 32, false},
    {"TOKEN_INFO_MODEL", 4, false},
    {"TOKEN_INFO_READER", 6, false},
    {"TOKEN_INFO_LABEL", 3, false},
    {"TOKEN_INFO_DEVICE_TYPE", 0, false},
    {"TOKEN_INFO_SERIAL", 5, false},
    {"TOKEN_INFO_IS_PIN_CACHED", 2, false},
    {"TOKEN_INFO_IS_LOGGED_IN", 1, false},
    {"TOKEN_INFO_FORMATS", 7, false},
    {"TOKEN_INFO_ALGORITHMS", 10, false},
    {"TOKEN_INFO_SUPPORTED_MECHANISMS", 11, false},
    {"TOKEN_INFO_SPEED", 9, false},
    {"TOKEN_INFO_FREE_MEMORY", 15, false},
    {"TOKEN_INFO_FEATURES", 8, false},
    {"TOKEN_INFO_PIN_RETRIES_LEFT", 12, false},
    {"TOKEN_INFO_PINS_INFO", 13, false},
    {"TOKEN_INFO_FKN_SUPPORTED", 14, false},
    {"TOKEN_INFO_VENDOR_MODEL_NAME", 16, false},
    {"BIO_TYPE_NOT_SUPPORTED", 0, false},
    {"BIO_TYPE_NOT_SPECIFIED", 1, false},
    {"SECURE_MESSAGING_OFF", 0, false},
    {"SECURE_MESSAGING_ON", 1, false},
    {"SECURE_MESSAGING_ENHANCED", 2, false},
    {"SECURE_MESSAGING_UNSUPPORTED", 3, false},
    {"SECURE_MESSAGING_NOT_SPECIFIED", 4, false},
    {"KEY_INFO_ALGORITHM", 1, false},
    {"KEY_INFO_SPEC", 2, false},
    {"KEY_INFO_USAGE_PERIOD", 3, false},
    {"DATA_FORMAT_BASE64", 1, true},
    {"DATA_FORMAT_PLAIN", 0, true},
    {"DATA_FORMAT_HASH", 2, true},
    {"HASH_TYPE_GOST3411_94", 1, false},
    {"HASH_TYPE_GOST3411_12_256", 2, false},
    {"HASH_TYPE_GOST3411_12_512", 4, false},
    {"HASH_TYPE_MD5", 8, false},
    {"HASH_TYPE_SHA1", 16, false},
    {"HASH_TYPE_SHA256", 32, false},
    {"HASH_TYPE_SHA384", 48, false},
    {"HASH_TYPE_SHA512", 64, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2001", 1, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_256", 2, false},
    {"PUBLIC_KEY_ALGORITHM_GOST3410_2012_512", 4, false},
    {"PUBLIC_KEY_ALGORITHM_RSA", 8, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_512", 256, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_768", 512, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1024", 1024, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1280", 2048, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1536", 4096, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_1792", 8192, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_2048", 16384, false},
    {"PUBLIC_KEY_ALGORITHM_RSA_4096", 32768, false},
    {"DEVICE_DATA_FORMAT_PLAIN", 1, false},
    {"DEVICE_DATA_FORMAT_RAW", 2, false},
    {"DEVICE_DATA_FORMAT_VERIPAD2", 4, false},
    {"DEVICE_DATA_FORMAT_XML", 8, false},
    {"DEVICE_DATA_FORMAT_SAFETOUCH", 16, false},
    {"ENUMERATE_DEVICES_UNDEFINED", 0, false},
    {"ENUMERATE_DEVICES_LIST", 1, false},
    {"ENUMERATE_DEVICES_EVENTS", 2, false},
    {"BINARY_FILE_INFO_PRIVATE", 0, false},
    {"KEY_SPEC_SIGN", 0, false},
    {"KEY_SPEC_SIGN_AND_EXCHANGE", 1, false},
};

}  // namespace

// Adds every table entry to the given scriptable object as a fixed attribute, front to back, so
// the attributes are registered in the table's order. It keeps no state of its own, so each
// scriptable object passed in is filled the same way.
void registerPageConstants(FB::JSAPIAuto& object) {
    // Values repeat across groups; 0, for example, is held by CERT_CATEGORY_UNSPEC,
    // KEY_TYPE_COMMON and DATA_FORMAT_PLAIN, and only the names tell them apart.
    for (const Constant& constant : kConstants) {
        // The flag picks only the variant's held type, and the page sees the same number either
        // way: CERT_CATEGORY_CA gives an int 2, CIPHER_ALGORITHM_AES128 an unsigned long 4. The
        // int-held entries are at most 3, so the cast keeps their numbers.
        const FB::variant value = constant.isInt ? FB::variant(static_cast<int>(constant.value))
                                                 : FB::variant(constant.value);
        // The name points into the static table, which lives for the whole program.
        object.registerAttribute(constant.name, value, true);
    }
}
