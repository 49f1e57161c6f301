/*
 * Every attribute type the token keeps is described by one rule in a single table: the form of its
 * value, a bit set of the object classes that carry it, whether the reader holds it to its size,
 * and the highest value a number may take. Each public check looks its rule up through ruleOf, and
 * classBit turns an object class into the bit those class sets use. isReadable is the lenient
 * check and isValidValue the strict one. Any value isValidValue accepts passes isReadable too,
 * because a value of its size satisfies both of isReadable's tests for a known type.
 */
#include "stored_attributes.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace stored_attributes {

namespace {

// The form picks both checks: hasItsSize fixes a size only for Flag and Number, and isValidValue
// fixes the content of Flag, Number and Date, leaving Bytes free.
enum class Form { Flag, Number, Date, Bytes };

// The classes of object that have an attribute, one bit each.
enum : unsigned {
    // Single bits so a rule's classes can be ORed together; kStorage covers data, certificates and
    // the three key classes but not the hardware-feature object.
    kData = 1u << 0,
    kCertificate = 1u << 1,
    kPublicKey = 1u << 2,
    kPrivateKey = 1u << 3,
    kSecretKey = 1u << 4,
    kHardwareFeature = 1u << 5,
    kKeys = kPublicKey | kPrivateKey | kSecretKey,
    kStorage = kData | kCertificate | kKeys,
};

// What the reader of object files holds a stored value to. Only the flags and numbers that the
// token reads as such are held to their size, as earlier readers held them; any other value that
// an earlier version stored, of whatever size, is read back as it was.
enum class Read { AsStored, OfItsSize };

// A row that omits read and highest gets AsStored and the all-ones CK_ULONG, so such a number
// accepts any size on reading and any value on writing.
struct Rule {
    Form form;
    unsigned classes;
    Read read = Read::AsStored;
    // The largest value of a number PKCS#11 gives a fixed set of values.
    CK_ULONG highest = ~static_cast<CK_ULONG>(0);
};

// Short names so each table row stays on one line.
constexpr Read kSized = Read::OfItsSize;
constexpr Read kAsStored = Read::AsStored;

// As PKCS#11 v2.40 and 3.0 list them for the object classes the token keeps; the vendor's journal
// flag on keys and its hardware-feature attributes ("word" a number, "flag" one byte).
const std::map<CK_ATTRIBUTE_TYPE, Rule>& rules() {
    // A function-local static, built once on the first call and shared afterwards. A Sized row
    // with 3 as highest, such as CKA_CERTIFICATE_CATEGORY, refuses a stored 4 in isValidValue.
    // CKA_JAVA_MIDP_SECURITY_DOMAIN is AsStored with highest 3, so the reader takes it at any size
    // while a writer must give a CK_ULONG of at most 3.
    static const std::map<CK_ATTRIBUTE_TYPE, Rule> table = {
        {CKA_CLASS, {Form::Number, kStorage | kHardwareFeature, kSized}},
        {CKA_TOKEN, {Form::Flag, kStorage | kHardwareFeature, kSized}},
        {CKA_PRIVATE, {Form::Flag, kStorage | kHardwareFeature, kSized}},
        {CKA_MODIFIABLE, {Form::Flag, kStorage | kHardwareFeature, kSized}},
        {CKA_COPYABLE, {Form::Flag, kStorage, kSized}},
        {CKA_DESTROYABLE, {Form::Flag, kStorage, kSized}},
        {CKA_LABEL, {Form::Bytes, kStorage}},
        {CKA_VALUE, {Form::Bytes, kStorage}},
        {CKA_APPLICATION, {Form::Bytes, kData}},
        {CKA_OBJECT_ID, {Form::Bytes, kData}},
        {CKA_CERTIFICATE_TYPE, {Form::Number, kCertificate, kSized}},
        // Unspecified, token user, authority, other entity.
        {CKA_CERTIFICATE_CATEGORY, {Form::Number, kCertificate, kSized, 3}},
        {CKA_JAVA_MIDP_SECURITY_DOMAIN, {Form::Number, kCertificate, kAsStored, 3}},
        {CKA_NAME_HASH_ALGORITHM, {Form::Number, kCertificate}},
        {CKA_ISSUER, {Form::Bytes, kCertificate}},
        {CKA_SERIAL_NUMBER, {Form::Bytes, kCertificate}},
        {CKA_URL, {Form::Bytes, kCertificate}},
        {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, {Form::Bytes, kCertificate}},
        {CKA_HASH_OF_ISSUER_PUBLIC_KEY, {Form::Bytes, kCertificate}},
        {CKA_AC_ISSUER, {Form::Bytes, kCertificate}},
        {CKA_OWNER, {Form::Bytes, kCertificate}},
        {CKA_ATTR_TYPES, {Form::Bytes, kCertificate}},
        {CKA_CHECK_VALUE, {Form::Bytes, kCertificate | kSecretKey}},
        {CKA_TRUSTED, {Form::Flag, kCertificate | kPublicKey | kSecretKey, kSized}},
        {CKA_START_DATE, {Form::Date, kCertificate | kKeys}},
        {CKA_END_DATE, {Form::Date, kCertificate | kKeys}},
        {CKA_ID, {Form::Bytes, kCertificate | kKeys}},
        {CKA_SUBJECT, {Form::Bytes, kCertificate | kPublicKey | kPrivateKey}},
        {CKA_PUBLIC_KEY_INFO, {Form::Bytes, kCertificate | kPublicKey | kPrivateKey}},
        {CKA_KEY_TYPE, {Form::Number, kKeys, kSized}},
        {CKA_DERIVE, {Form::Flag, kKeys, kSized}},
        {CKA_LOCAL, {Form::Flag, kKeys, kSized}},
        {CKA_KEY_GEN_MECHANISM, {Form::Number, kKeys, kSized}},
        {CKA_ENCRYPT, {Form::Flag, kPublicKey | kSecretKey, kSized}},
        {CKA_VERIFY, {Form::Flag, kPublicKey | kSecretKey, kSized}},
        {CKA_WRAP, {Form::Flag, kPublicKey | kSecretKey, kSized}},
        {CKA_VERIFY_RECOVER, {Form::Flag, kPublicKey, kSized}},
        {CKA_DECRYPT, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_SIGN, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_UNWRAP, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_SENSITIVE, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_EXTRACTABLE, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_ALWAYS_SENSITIVE, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_NEVER_EXTRACTABLE, {Form::Flag, kPrivateKey | kSecretKey, kSized}},
        {CKA_WRAP_WITH_TRUSTED, {Form::Flag, kPrivateKey | kSecretKey}},
        {CKA_SIGN_RECOVER, {Form::Flag, kPrivateKey, kSized}},
        {CKA_ALWAYS_AUTHENTICATE, {Form::Flag, kPrivateKey}},
        {CKA_SECONDARY_AUTH, {Form::Flag, kPrivateKey}},
        {CKA_VALUE_LEN, {Form::Number, kSecretKey, kSized}},
        {CKA_MODULUS, {Form::Bytes, kPublicKey | kPrivateKey}},
        {CKA_PUBLIC_EXPONENT, {Form::Bytes, kPublicKey | kPrivateKey}},
        {CKA_MODULUS_BITS, {Form::Number, kPublicKey, kSized}},
        {CKA_PRIVATE_EXPONENT, {Form::Bytes, kPrivateKey}},
        {CKA_PRIME_1, {Form::Bytes, kPrivateKey}},
        {CKA_PRIME_2, {Form::Bytes, kPrivateKey}},
        {CKA_EXPONENT_1, {Form::Bytes, kPrivateKey}},
        {CKA_EXPONENT_2, {Form::Bytes, kPrivateKey}},
        {CKA_COEFFICIENT, {Form::Bytes, kPrivateKey}},
        {CKA_EC_PARAMS, {Form::Bytes, kPublicKey | kPrivateKey}},
        {CKA_EC_POINT, {Form::Bytes, kPublicKey}},
        {CKA_GOSTR3410_PARAMS, {Form::Bytes, kPublicKey | kPrivateKey}},
        {CKA_GOSTR3411_PARAMS, {Form::Bytes, kPublicKey | kPrivateKey}},
        {CKA_GOST28147_PARAMS, {Form::Bytes, kKeys}},
        {CKA_TV_JOURNAL, {Form::Flag, kKeys, kSized}},
        {CKA_HW_FEATURE_TYPE, {Form::Number, kHardwareFeature, kSized}},
        {CKA_TV_HW_SM, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_SM_MODE, {Form::Number, kHardwareFeature}},
        {CKA_TV_HW_ATTR_80003002, {Form::Number, kHardwareFeature}},
        {CKA_TV_HW_ATTR_80003003, {Form::Number, kHardwareFeature}},
        {CKA_TV_HW_INTERFACES, {Form::Number, kHardwareFeature}},
        {CKA_TV_HW_EXTERNAL_AUTH, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_BIO, {Form::Number, kHardwareFeature}},
        {CKA_TV_HW_CUSTOM_PIN, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_80003008, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_80003009, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_8000300A, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_FKN, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_8000300C, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_8000300D, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_8000300E, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_ATTR_8000300F, {Form::Flag, kHardwareFeature}},
        {CKA_TV_HW_VENDOR_MODEL_NAME, {Form::Bytes, kHardwareFeature}},
        {CKA_TV_HW_TLS_PROFILE, {Form::Flag, kHardwareFeature}},
    };
    // The table lives for the whole program, so the pointers ruleOf returns never dangle.
    return table;
}

// Any class not listed here, such as CKO_MECHANISM or a vendor class, maps to 0, which matches no
// rule's class set.
unsigned classBit(CK_OBJECT_CLASS cls) {
    switch (cls) {
        case CKO_DATA:
            return kData;
        case CKO_CERTIFICATE:
            return kCertificate;
        case CKO_PUBLIC_KEY:
            return kPublicKey;
        case CKO_PRIVATE_KEY:
            return kPrivateKey;
        case CKO_SECRET_KEY:
            return kSecretKey;
        case CKO_HW_FEATURE:
            return kHardwareFeature;
        default:
            return 0;
    }
}

// nullptr marks a type the table does not list; isReadable takes that as acceptable and
// isValidValue as refused.
const Rule* ruleOf(CK_ATTRIBUTE_TYPE type) {
    const auto it = rules().find(type);
    return it == rules().end() ? nullptr : &it->second;
}

// A Number must be exactly sizeof(CK_ULONG), which differs between platforms, for example 8 bytes
// on 64-bit Linux. Date and Bytes pass here at any size, so an empty date gets through to
// isValidValue.
bool hasItsSize(const Rule& rule, const Bytes& value) {
    switch (rule.form) {
        case Form::Flag:
            return value.size() == sizeof(CK_BBOOL);
        case Form::Number:
            return value.size() == sizeof(CK_ULONG);
        default:
            return true;
    }
}

// A CK_DATE: eight digits YYYYMMDD of a day that is in the calendar.
bool isDate(const Bytes& value) {
    // Eight ASCII digits only, so every part read below is at most 9999 and cannot overflow.
    if (value.size() != 8 || !std::all_of(value.begin(), value.end(),
                                          [](unsigned char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Reads the given number of digits starting at at as a decimal number; for "20240229" it
    // yields year 2024, month 2, day 29.
    const auto number = [&value](size_t at, size_t digits) {
        unsigned out = 0;
        for (size_t i = at; i < at + digits; ++i) {
            out = out * 10 + (value[i] - '0');
        }
        return out;
    };
    const unsigned year = number(0, 4);
    const unsigned month = number(4, 2);
    const unsigned day = number(6, 2);
    // Gregorian rule: 2024 and 2000 are leap years, 1900 is not, so "19000229" is refused and
    // "20000229" accepted.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Checked before indexing kDays, so month 00 or 13 never reads outside the array.
    if (month < 1 || month > 12) {
        return false;
    }
    // For "20240229": kDays[1] is 28, plus 1 for the leap year, giving 29, so day 29 is accepted
    // and day 30 is not.
    const unsigned days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day >= 1 && day <= days;
}

}  // namespace

bool isKeptClass(CK_OBJECT_CLASS cls) {
    return classBit(cls) != 0;
}

bool isKnown(CK_ATTRIBUTE_TYPE type) {
    return ruleOf(type) != nullptr;
}

// This is false both for a type with no rule and for a class outside the rule's set; an unkept
// class gives bit 0, so the AND is always zero.
bool belongsTo(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls) {
    const Rule* rule = ruleOf(type);
    return rule != nullptr && (rule->classes & classBit(cls)) != 0;
}

// The tests run in order. A type with no rule passes, and an AsStored rule passes at any size.
// Otherwise the size must match: a CKA_TOKEN stored as four bytes is refused, while a
// CKA_NAME_HASH_ALGORITHM of another size is read back.
bool isReadable(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    const Rule* rule = ruleOf(type);
    return rule == nullptr || rule->read == Read::AsStored || hasItsSize(*rule, value);
}

// The size check comes first so that value[0] and the memcpy below stay within the bytes given; a
// flag or number of the wrong size never reaches them.
bool isValidValue(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    const Rule* rule = ruleOf(type);
    if (rule == nullptr || !hasItsSize(*rule, value)) {
        return false;
    }
    switch (rule->form) {
        case Form::Flag:
            // CK_TRUE or CK_FALSE: a search compares the bytes, so another true would be found
            // by neither.
            return value[0] == CK_TRUE || value[0] == CK_FALSE;
        // memcpy reads the bytes in native order without an aligned load; a
        // CKA_CERTIFICATE_CATEGORY of 2 passes and one of 4 fails against highest 3.
        case Form::Number: {
            CK_ULONG number = 0;
            std::memcpy(&number, value.data(), sizeof number);
            return number <= rule->highest;
        }
        // An empty date passes, since hasItsSize fixes no size for dates; any other value must be
        // a real day written as YYYYMMDD.
        case Form::Date:
            return value.empty() || isDate(value);
        default:
            return true;
    }
}

}  // namespace stored_attributes
}  // namespace softtoken
