// Requested extensions built from ASN.1 structures: page text only ever becomes a value, never a
// piece of OpenSSL's extension-configuration syntax.
#include "RequestExtensions.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "Exception.h"
#include "Util.h"

namespace RequestExtensions {

namespace {

// Dotted identifier under which subjectSignTool stores its UTF8String value.
constexpr const char* kSubjectSignToolOid = "1.2.643.100.111";
// These are the seconds of 0000-01-01 00:00:00 and 9999-12-31 23:59:59 UTC, so a year in range
// always prints as exactly four digits.
constexpr std::int64_t kFirstSupportedSecond = -62167219200;  // 0000-01-01 00:00:00
constexpr std::int64_t kLastSupportedSecond = 253402300799;   // 9999-12-31 23:59:59

// Records the given library and reason on OpenSSL's error queue, then throws OpensslException.
[[noreturn]] void raise(int library, int reason) {
    ERR_raise(library, reason);
    BOOST_THROW_EXCEPTION(OpensslException());
}

// X509V3_EXT_i2d returns null when encoding fails, and that becomes an exception here, not a null
// handle.
openssl::X509ExtensionPtr checked(X509_EXTENSION* extension) {
    if (extension == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return openssl::X509ExtensionPtr(extension);
}

// An identifier from a registered name or dotted numbers; X509V3 "invalid object identifier"
// otherwise.
openssl::Asn1ObjectPtr objectOf(const std::string& text) {
    // A second argument of 0 makes OBJ_txt2obj accept registered short or long names as well as
    // dotted numbers.
    openssl::Asn1ObjectPtr object(OBJ_txt2obj(text.c_str(), 0));
    if (!object) {
        raise(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER);
    }
    return object;
}

int keyUsageBit(const std::string& name) {
    // The names come from the usr_data table of OpenSSL's own key usage method, which ends at an
    // entry with a null long name; "digitalSignature" or "Digital Signature" gives bit 0.
    const X509V3_EXT_METHOD* method = X509V3_EXT_get_nid(NID_key_usage);
    const auto* bit =
        method != nullptr ? static_cast<const BIT_STRING_BITNAME*>(method->usr_data) : nullptr;
    for (; bit != nullptr && bit->lname != nullptr; ++bit) {
        if (name == bit->sname || name == bit->lname) {
            return bit->bitnum;
        }
    }
    // A name with no match, or a missing table, is reported as an unknown bit string argument.
    raise(ERR_LIB_X509V3, X509V3_R_UNKNOWN_BIT_STRING_ARGUMENT);
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civilFromDays(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
    // Shifts the epoch to 0000-03-01 so the leap day ends each year; for example, days 0 gives
    // 719468, era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, shiftedMonth 10, and so
    // 1970-01-01.
    days += 719468;
    // Eras are 400 years of 146097 days; subtracting 146096 first makes the division round down
    // for negative days.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months are counted from March, so shiftedMonth 0 is March and 11 is February.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    // January and February fall in the next civil year, hence the extra year.
    year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

openssl::X509ExtensionPtr keyUsage(const std::vector<std::string>& names, bool critical) {
    const openssl::Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
    if (!bits) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const std::string& name : names) {
        // Each name sets its bit, a repeated name sets the same bit again, and an empty list
        // encodes an empty bit string.
        if (ASN1_BIT_STRING_set_bit(bits.get(), keyUsageBit(name), 1) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    return checked(X509V3_EXT_i2d(NID_key_usage, critical ? 1 : 0, bits.get()));
}

openssl::X509ExtensionPtr extKeyUsage(const std::vector<std::string>& purposes, bool critical) {
    std::map<int, std::string> known;
    std::set<std::string> texts;
    // The mark lets the errors OBJ_txt2nid queues for unregistered texts be dropped, so they don't
    // linger on the queue.
    ERR_set_mark();
    for (const std::string& purpose : purposes) {
        const int nid = OBJ_txt2nid(purpose.c_str());
        if (nid != NID_undef) {
            // emplace keeps the first text for a NID, so a purpose given once by name and once by
            // its dotted form appears once.
            known.emplace(nid, purpose);
        } else {
            // Unregistered texts, such as unknown dotted identifiers, are kept as given, and
            // objectOf later refuses any that aren't valid identifiers.
            texts.insert(purpose);
        }
    }
    ERR_pop_to_mark();
    // Known and unknown texts meet in one ordered set, and that order is the encoded order.
    for (const auto& entry : known) {
        texts.insert(entry.second);
    }
    const openssl::ExtendedKeyUsagePtr usage(sk_ASN1_OBJECT_new_null());
    if (!usage) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const std::string& text : texts) {
        openssl::Asn1ObjectPtr object = objectOf(text);
        if (sk_ASN1_OBJECT_push(usage.get(), object.get()) <= 0) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // Once pushed, the stack owns the object, so the handle lets go of it to avoid a second
        // free.
        object.release();
    }
    return checked(X509V3_EXT_i2d(NID_ext_key_usage, critical ? 1 : 0, usage.get()));
}

openssl::X509ExtensionPtr certificatePolicies(const std::vector<std::string>& policies,
                                              bool critical) {
    const openssl::CertificatePoliciesPtr list(sk_POLICYINFO_new_null());
    if (!list) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const std::string& text : policies) {
        openssl::PolicyInfoPtr policy(POLICYINFO_new());
        if (!policy) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // Frees any identifier the new POLICYINFO already holds before putting in the parsed one;
        // repeated policies are not merged.
        ASN1_OBJECT_free(policy->policyid);
        policy->policyid = objectOf(text).release();
        if (sk_POLICYINFO_push(list.get(), policy.get()) <= 0) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // The list owns the pushed policy from here on.
        policy.release();
    }
    return checked(X509V3_EXT_i2d(NID_certificate_policies, critical ? 1 : 0, list.get()));
}

std::string generalizedTimeText(std::int64_t seconds) {
    if (seconds < kFirstSupportedSecond || seconds > kLastSupportedSecond) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueNotSupportedException());
    }
    // Rounds down for negative times: -1 gives days 0 and rest -1, corrected to day -1 at 86399
    // seconds, that is 1969-12-31 23:59:59.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    char text[32];
    // The output is always 15 characters, because the range check keeps the year between 0 and
    // 9999.
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(year), month,
                  day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return text;
}

openssl::X509ExtensionPtr privateKeyUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) {
    const openssl::PkeyUsagePeriodPtr value(PKEY_USAGE_PERIOD_new());
    if (!value) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The new time is stored in the field before its string is set, so it already belongs to the
    // period structure if setting fails.
    const auto setTime = [](ASN1_GENERALIZEDTIME*& field, std::int64_t seconds) {
        field = ASN1_GENERALIZEDTIME_new();
        if (field == nullptr ||
            ASN1_GENERALIZEDTIME_set_string(field, generalizedTimeText(seconds).c_str()) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    };
    if (period.start) {
        setTime(value->notBefore, *period.start);
    }
    if (period.end) {
        setTime(value->notAfter, *period.end);
    }
    // This extension is always encoded as not critical.
    return checked(X509V3_EXT_i2d(NID_private_key_usage_period, 0, value.get()));
}

openssl::X509ExtensionPtr subjectSignTool(const std::string& tool, bool critical) {
    const openssl::Asn1Utf8StringPtr text(ASN1_UTF8STRING_new());
    // The text's full byte length is copied, with embedded zero bytes, and isn't checked as UTF-8.
    if (!text || ASN1_STRING_set(text.get(), tool.data(), static_cast<int>(tool.size())) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The DER encoding of the UTF8String becomes the extension's value under kSubjectSignToolOid.
    return openssl::X509ExtensionPtr(createX509Extension(
        kSubjectSignToolOid, critical, serializeOpensslObject(i2d_ASN1_UTF8STRING, text.get())));
}

}  // namespace RequestExtensions
