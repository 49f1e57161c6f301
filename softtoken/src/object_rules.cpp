/*
 * Holds the rules for the attributes of token objects. checkTemplate validates what a caller
 * gives, and completeNewObject runs it before adding class defaults, so defaults are never checked
 * as given values. checkSettable and checkCopyChange decide whether a later change may be made.
 * checkStoredObject and toStoredForm check an object before it is stored. isSecretPart,
 * holdsSecrets, mustBeSealed and isSensitive decide which values are sealed or withheld. Failures
 * are thrown as CkError through require, so the first failing check decides the return code.
 */
#include "object_rules.h"

#include <algorithm>
#include <initializer_list>

#include "certificate_fields.h"
#include "ck_error.h"
#include "stored_attributes.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace object_rules {

namespace {

// A linear search over a short literal list, used for the type sets below.
bool isOneOf(CK_ATTRIBUTE_TYPE t, std::initializer_list<CK_ATTRIBUTE_TYPE> list) {
    return std::find(list.begin(), list.end(), t) != list.end();
}

// The result of getUlong is discarded. The call is made only for getUlong's own handling of a
// missing or unreadable CKA_KEY_TYPE.
void keyDefaults(Attributes& a, Origin origin) {
    a.getUlong(CKA_KEY_TYPE);
    a.setIfAbsent(CKA_ID, Bytes());
    a.setIfAbsent(CKA_START_DATE, Bytes());
    a.setIfAbsent(CKA_END_DATE, Bytes());
    a.setIfAbsent(CKA_DERIVE, boolBytes(false));
    // CKA_LOCAL is always overwritten, so a template's value for it never survives.
    a.setBool(CKA_LOCAL, origin == Origin::Generated);
    // A created object always gets CK_UNAVAILABLE_INFORMATION. Any other origin keeps a mechanism
    // already set and falls back to the same value when none is set.
    if (!a.has(CKA_KEY_GEN_MECHANISM) || origin == Origin::Created) {
        a.setUlong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
    }
    a.setIfAbsent(CKA_TV_JOURNAL, boolBytes(false));
}

// Policies the token would read back but never keep: it has no context-specific login (nor the
// older secondary authentication), no trusted wrapping, no attribute templates and no mechanism
// lists.
void refuseUnkeptPolicy(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    // These three are accepted only as a single CK_FALSE byte. The value {1}, or two zero bytes,
    // is refused with CKR_ATTRIBUTE_VALUE_INVALID.
    if (isOneOf(type, {CKA_ALWAYS_AUTHENTICATE, CKA_SECONDARY_AUTH, CKA_WRAP_WITH_TRUSTED})) {
        require(value.size() == 1 && value[0] == CK_FALSE, CKR_ATTRIBUTE_VALUE_INVALID);
    }
    // The template and mechanism-list types are refused whatever their value, even an empty one.
    require(!isOneOf(type, {CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_DERIVE_TEMPLATE,
                            CKA_ALLOWED_MECHANISMS}),
            CKR_ATTRIBUTE_TYPE_INVALID);
}

// Checks an attribute a caller gives an object (a template's, a change's): its type is one of the
// object's class, it asks for no policy the token cannot keep, and its value is one the token
// stores and reads back. attrs is the object the value goes into (of the class given; its
// certificate value for a check value).
void checkGivenAttribute(const Attributes& attrs, CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    // The order of the checks decides the error code. An unknown type fails before the policy
    // check, and a refused policy fails before the class check.
    require(stored_attributes::isKnown(type), CKR_ATTRIBUTE_TYPE_INVALID);
    refuseUnkeptPolicy(type, value);
    const CK_OBJECT_CLASS cls = attrs.getUlongOr(CKA_CLASS, CKO_DATA);
    require(stored_attributes::belongsTo(type, cls), CKR_ATTRIBUTE_TYPE_INVALID);
    require(stored_attributes::isValidValue(type, value), CKR_ATTRIBUTE_VALUE_INVALID);
    // A certificate's check value must be empty or equal the value computed from its CKA_VALUE. If
    // CKA_VALUE is absent, it is computed from empty bytes.
    if (type == CKA_CHECK_VALUE && cls == CKO_CERTIFICATE) {
        // A secret key's is kept as given (PKCS#11 names no cipher to compute it with for a
        // generic secret key).
        require(value.empty() || value == certificateCheckValue(attrs.getOr(CKA_VALUE, Bytes())),
                CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

}  // namespace

// Turns the refusal into false, so an already stored object whose attributes ask for an unkept
// policy can be detected without throwing. Only CkError is caught; any other exception passes
// through.
bool keepsItsPolicies(const Attributes& attrs) {
    for (const auto& kv : attrs.values()) {
        try {
            refuseUnkeptPolicy(kv.first, kv.second);
        } catch (const CkError&) {
            return false;
        }
    }
    return true;
}

// Every stored attribute, whatever its type, must be one that stored_attributes can read back;
// CKA_CLASS must also be present as a number.
void checkStoredObject(const Attributes& attrs) {
    (void)attrs.getUlong(CKA_CLASS);
    for (const auto& kv : attrs.values()) {
        require(stored_attributes::isReadable(kv.first, kv.second), CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

// Certificate fields are filled in first so that they are checked with the rest. A private or
// secret key with no secret part is then refused; for example, a CKO_SECRET_KEY without CKA_VALUE
// fails with CKR_TEMPLATE_INCOMPLETE.
void toStoredForm(Attributes& attrs) {
    completeCertificateFields(attrs);
    checkStoredObject(attrs);
    // A key file needs its sealed part.
    require(!mustBeSealed(attrs) || holdsSecrets(attrs), CKR_TEMPLATE_INCOMPLETE);
}

// The class is checked first, and each attribute is then checked against the same template, so
// belongsTo sees the class given here.
void checkTemplate(const Attributes& templ) {
    const CK_OBJECT_CLASS cls = templ.getUlong(CKA_CLASS);
    require(stored_attributes::isKeptClass(cls), CKR_ATTRIBUTE_VALUE_INVALID);
    for (const auto& kv : templ.values()) {
        checkGivenAttribute(templ, kv.first, kv.second);
    }
}

// The four storage attributes are checked only as given values, which bypasses checkSettable's
// read-only list that contains all of them. This is what lets a copy change them. Every other type
// goes through the full change rules.
void checkCopyChange(const Attributes& copy, CK_ATTRIBUTE_TYPE type, const Bytes& value,
                     bool soSession) {
    if (type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_MODIFIABLE ||
        type == CKA_DESTROYABLE) {
        checkGivenAttribute(copy, type, value);
    } else {
        checkSettable(copy, type, value, soSession);
    }
}

bool isTokenObject(const Attributes& attrs) {
    return attrs.getBool(CKA_TOKEN, false);
}

bool isPrivateObject(const Attributes& attrs) {
    return attrs.getBool(CKA_PRIVATE, false);
}

bool isHardwareFeature(const Attributes& attrs) {
    return attrs.getUlongOr(CKA_CLASS, CK_UNAVAILABLE_INFORMATION) == CKO_HW_FEATURE;
}

// setIfAbsent keeps every value the template gave, so the defaults below only fill gaps.
void completeNewObject(Attributes& a, Origin origin) {
    checkTemplate(a);
    const CK_OBJECT_CLASS cls = a.getUlong(CKA_CLASS);
    a.setIfAbsent(CKA_TOKEN, boolBytes(false));
    a.setIfAbsent(CKA_MODIFIABLE, boolBytes(true));
    a.setIfAbsent(CKA_COPYABLE, boolBytes(true));
    a.setIfAbsent(CKA_DESTROYABLE, boolBytes(true));
    a.setIfAbsent(CKA_LABEL, Bytes());
    switch (cls) {
        case CKO_DATA:
            a.setIfAbsent(CKA_PRIVATE, boolBytes(false));
            a.setIfAbsent(CKA_APPLICATION, Bytes());
            a.setIfAbsent(CKA_OBJECT_ID, Bytes());
            a.setIfAbsent(CKA_VALUE, Bytes());
            break;
        case CKO_CERTIFICATE:
            // This value and CKA_VALUE further down are read only to require their presence; the
            // results are discarded.
            a.getUlong(CKA_CERTIFICATE_TYPE);
            completeCertificateFields(a);
            a.setIfAbsent(CKA_PRIVATE, boolBytes(false));
            a.setIfAbsent(CKA_TRUSTED, boolBytes(false));
            a.setIfAbsent(CKA_CERTIFICATE_CATEGORY, ulongBytes(0));
            a.setIfAbsent(CKA_START_DATE, Bytes());
            a.setIfAbsent(CKA_END_DATE, Bytes());
            a.setIfAbsent(CKA_ID, Bytes());
            a.setIfAbsent(CKA_ISSUER, Bytes());
            a.setIfAbsent(CKA_SERIAL_NUMBER, Bytes());
            a.setIfAbsent(CKA_SUBJECT, Bytes());
            a.get(CKA_VALUE);
            break;
        case CKO_PUBLIC_KEY:
            keyDefaults(a, origin);
            a.setIfAbsent(CKA_PRIVATE, boolBytes(false));
            a.setIfAbsent(CKA_SUBJECT, Bytes());
            a.setIfAbsent(CKA_ENCRYPT, boolBytes(false));
            a.setIfAbsent(CKA_VERIFY, boolBytes(true));
            a.setIfAbsent(CKA_VERIFY_RECOVER, boolBytes(false));
            a.setIfAbsent(CKA_WRAP, boolBytes(false));
            a.setIfAbsent(CKA_TRUSTED, boolBytes(false));
            break;
        case CKO_PRIVATE_KEY: {
            keyDefaults(a, origin);
            a.setIfAbsent(CKA_PRIVATE, boolBytes(true));
            a.setIfAbsent(CKA_SUBJECT, Bytes());
            a.setIfAbsent(CKA_SENSITIVE, boolBytes(true));
            a.setIfAbsent(CKA_EXTRACTABLE, boolBytes(false));
            a.setIfAbsent(CKA_SIGN, boolBytes(true));
            a.setIfAbsent(CKA_DECRYPT, boolBytes(false));
            a.setIfAbsent(CKA_SIGN_RECOVER, boolBytes(false));
            a.setIfAbsent(CKA_UNWRAP, boolBytes(false));
            a.setIfAbsent(CKA_WRAP_WITH_TRUSTED, boolBytes(false));
            a.setIfAbsent(CKA_ALWAYS_AUTHENTICATE, boolBytes(false));
            // A private key counts as always-sensitive and never-extractable only when generated.
            // A generated key with CKA_SENSITIVE true gets CKA_ALWAYS_SENSITIVE true, while the
            // same key imported gets false.
            const bool local = origin == Origin::Generated;
            a.setBool(CKA_ALWAYS_SENSITIVE, local && a.getBool(CKA_SENSITIVE, true));
            a.setBool(CKA_NEVER_EXTRACTABLE, local && !a.getBool(CKA_EXTRACTABLE, false));
            break;
        }
        case CKO_SECRET_KEY: {
            keyDefaults(a, origin);
            // Derived key-encryption keys are read back by their callers, so secret keys are
            // extractable unless the template says otherwise.
            a.setIfAbsent(CKA_PRIVATE, boolBytes(false));
            a.setIfAbsent(CKA_SENSITIVE, boolBytes(false));
            a.setIfAbsent(CKA_EXTRACTABLE, boolBytes(true));
            a.setIfAbsent(CKA_ENCRYPT, boolBytes(true));
            a.setIfAbsent(CKA_DECRYPT, boolBytes(true));
            a.setIfAbsent(CKA_SIGN, boolBytes(true));
            a.setIfAbsent(CKA_VERIFY, boolBytes(true));
            a.setIfAbsent(CKA_WRAP, boolBytes(true));
            a.setIfAbsent(CKA_UNWRAP, boolBytes(true));
            a.setIfAbsent(CKA_TRUSTED, boolBytes(false));
            a.setIfAbsent(CKA_WRAP_WITH_TRUSTED, boolBytes(false));
            // Unlike the private key case above, any origin but Created counts as local here,
            // while CKA_LOCAL itself is set true only for Generated.
            const bool local = origin != Origin::Created;
            a.setBool(CKA_ALWAYS_SENSITIVE, local && a.getBool(CKA_SENSITIVE, false));
            a.setBool(CKA_NEVER_EXTRACTABLE, local && !a.getBool(CKA_EXTRACTABLE, true));
            if (a.has(CKA_VALUE)) {
                // The length is derived from the value and overwrites any given CKA_VALUE_LEN; a
                // 32-byte value gives 32.
                a.setUlong(CKA_VALUE_LEN, a.get(CKA_VALUE).size());
            }
            break;
        }
        case CKO_HW_FEATURE:
            a.getUlong(CKA_HW_FEATURE_TYPE);
            a.setIfAbsent(CKA_PRIVATE, boolBytes(false));
            break;
        default:
            // checkTemplate has already required a kept class, so this is reached only by a kept
            // class that has no case above.
            throw CkError(CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

// A missing class is read as CKO_DATA, which has no secret parts. These types are the ones
// object_file seals and keeps out of the clear JSON.
bool isSecretPart(const Attributes& a, CK_ATTRIBUTE_TYPE type) {
    switch (a.getUlongOr(CKA_CLASS, CKO_DATA)) {
        case CKO_PRIVATE_KEY:
            return isOneOf(type, {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                  CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
        case CKO_SECRET_KEY:
            return type == CKA_VALUE;
        default:
            return false;
    }
}

bool holdsSecrets(const Attributes& a) {
    for (const auto& kv : a.values()) {
        if (isSecretPart(a, kv.first)) {
            return true;
        }
    }
    return false;
}

// This depends only on the class. toStoredForm pairs it with holdsSecrets to refuse a key that has
// nothing to seal.
bool mustBeSealed(const Attributes& a) {
    const CK_OBJECT_CLASS cls = a.getUlongOr(CKA_CLASS, CKO_DATA);
    return cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
}

bool isSensitive(const Attributes& a, CK_ATTRIBUTE_TYPE type) {
    if (!isSecretPart(a, type)) {
        return false;
    }
    const CK_OBJECT_CLASS cls = a.getUlongOr(CKA_CLASS, CKO_DATA);
    // The defaults differ by class. A private key with neither flag counts as sensitive, because
    // SENSITIVE defaults to true. A secret key with neither flag does not, because EXTRACTABLE
    // defaults to true.
    return a.getBool(CKA_SENSITIVE, cls == CKO_PRIVATE_KEY) ||
           !a.getBool(CKA_EXTRACTABLE, cls == CKO_SECRET_KEY);
}

void checkSettable(const Attributes& a, CK_ATTRIBUTE_TYPE type, const Bytes& value,
                   bool soSession) {
    // Checked first, so an object that cannot be modified reports CKR_ACTION_PROHIBITED even for a
    // type that is invalid.
    require(a.getBool(CKA_MODIFIABLE, true), CKR_ACTION_PROHIBITED);
    const CK_OBJECT_CLASS cls = a.getUlongOr(CKA_CLASS, CKO_DATA);
    require(cls != CKO_HW_FEATURE, CKR_ATTRIBUTE_READ_ONLY);
    require(stored_attributes::belongsTo(type, cls), CKR_ATTRIBUTE_TYPE_INVALID);
    // Identity, key material, origin and domain parameters never change after creation; any of
    // these types gives CKR_ATTRIBUTE_READ_ONLY.
    if (isOneOf(type, {CKA_CLASS,
                       CKA_TOKEN,
                       CKA_PRIVATE,
                       CKA_MODIFIABLE,
                       CKA_COPYABLE,
                       CKA_DESTROYABLE,
                       CKA_KEY_TYPE,
                       CKA_CERTIFICATE_TYPE,
                       CKA_HW_FEATURE_TYPE,
                       CKA_LOCAL,
                       CKA_KEY_GEN_MECHANISM,
                       CKA_ALWAYS_SENSITIVE,
                       CKA_NEVER_EXTRACTABLE,
                       CKA_MODULUS,
                       CKA_MODULUS_BITS,
                       CKA_PUBLIC_EXPONENT,
                       CKA_PRIVATE_EXPONENT,
                       CKA_PRIME_1,
                       CKA_PRIME_2,
                       CKA_EXPONENT_1,
                       CKA_EXPONENT_2,
                       CKA_COEFFICIENT,
                       CKA_EC_PARAMS,
                       CKA_EC_POINT,
                       CKA_GOSTR3410_PARAMS,
                       CKA_GOSTR3411_PARAMS,
                       CKA_GOST28147_PARAMS,
                       CKA_VALUE_LEN,
                       CKA_ALWAYS_AUTHENTICATE,
                       CKA_SECONDARY_AUTH})) {
        throw CkError(CKR_ATTRIBUTE_READ_ONLY);
    }
    if (type == CKA_VALUE) {
        // Only a data object's value may be rewritten. A key's or certificate's CKA_VALUE is
        // fixed.
        require(cls == CKO_DATA, CKR_ATTRIBUTE_READ_ONLY);
    }
    if (type == CKA_WRAP_WITH_TRUSTED) {
        // Once true, always true (and the token makes no key so).
        require(!a.getBool(CKA_WRAP_WITH_TRUSTED, false), CKR_ATTRIBUTE_READ_ONLY);
    }
    checkGivenAttribute(a, type, value);
    // The value is taken as a boolean from its first byte; checkGivenAttribute has already checked
    // its form.
    const bool newValue = !value.empty() && value[0] != CK_FALSE;
    if (type == CKA_SENSITIVE) {
        // Once secret, always secret.
        require(newValue || !a.getBool(CKA_SENSITIVE, false), CKR_ATTRIBUTE_READ_ONLY);
    }
    if (type == CKA_EXTRACTABLE) {
        // CKA_EXTRACTABLE may go from true to false but never from false to true. If it is absent,
        // it counts as false, so setting it true is refused.
        require(!newValue || a.getBool(CKA_EXTRACTABLE, false), CKR_ATTRIBUTE_READ_ONLY);
    }
    // Only setting CKA_TRUSTED to true needs the SO; any session may set it to false.
    if (type == CKA_TRUSTED && newValue) {
        require(soSession, CKR_ATTRIBUTE_READ_ONLY);
    }
}

}  // namespace object_rules
}  // namespace softtoken
