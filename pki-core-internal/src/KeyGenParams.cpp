// Parameter sets by page name and PKCS#11 dates for key generation.
#include "KeyGenParams.h"

#include <openssl/objects.h>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/throw_exception.hpp>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <utility>

#include "Exception.h"
#include "Util.h"
#include "tv/openssl_handles.h"

namespace {

// createPKCS11Date accepts only times that are whole multiples of this, that is, midnight UTC.
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kLastDay = 253402214400;  // 9999-12-31 00:00:00 UTC

using ParamTable = std::map<std::string, std::vector<unsigned char>>;

// With the second argument 1, OBJ_txt2obj takes only dotted numeric text, not object names; a
// failure throws from OpenSSL's error queue. The handle frees the object on return after its DER
// bytes are copied out.
std::vector<unsigned char> derOf(const char* oid) {
    const openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid, 1));
    if (!object) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return serializeOpensslObject(i2d_ASN1_OBJECT, object.get());
}

// emplace keeps the first row when a name repeats, and any OID that fails to convert throws, so no
// partial table is returned.
ParamTable makeTable(std::initializer_list<std::pair<const char*, const char*>> rows) {
    ParamTable table;
    for (const auto& [name, oid] : rows) {
        table.emplace(name, derOf(oid));
    }
    return table;
}

const ParamTable& tableOf(Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
    // All three statics are declared before the switch, so the first call builds every table
    // whatever the algorithm. If a build throws, the language retries that initialisation on the
    // next call.
    static const ParamTable gost2001 = makeTable({{"A", "1.2.643.2.2.35.1"},
                                                  {"B", "1.2.643.2.2.35.2"},
                                                  {"C", "1.2.643.2.2.35.3"},
                                                  {"XA", "1.2.643.2.2.36.0"},
                                                  {"XB", "1.2.643.2.2.36.1"}});
    static const ParamTable gost2012_256 = makeTable({{"A", "1.2.643.2.2.35.1"},
                                                      {"B", "1.2.643.2.2.35.2"},
                                                      {"C", "1.2.643.2.2.35.3"},
                                                      {"XA", "1.2.643.2.2.36.0"},
                                                      {"XB", "1.2.643.2.2.36.1"},
                                                      {"TC26-A", "1.2.643.7.1.2.1.1.1"},
                                                      {"TC26-B", "1.2.643.7.1.2.1.1.2"},
                                                      {"TC26-C", "1.2.643.7.1.2.1.1.3"},
                                                      {"TC26-D", "1.2.643.7.1.2.1.1.4"}});
    // Here "A" and "TC26-A", and likewise "B" and "TC26-B", name the same OID, so either name
    // gives the same bytes.
    static const ParamTable gost2012_512 = makeTable({{"A", "1.2.643.7.1.2.1.2.1"},
                                                      {"B", "1.2.643.7.1.2.1.2.2"},
                                                      {"TC26-A", "1.2.643.7.1.2.1.2.1"},
                                                      {"TC26-B", "1.2.643.7.1.2.1.2.2"},
                                                      {"TC26-C", "1.2.643.7.1.2.1.2.3"}});
    switch (algorithm) {
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001:
            return gost2001;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256:
            return gost2012_256;
        case Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512:
            return gost2012_512;
        default:
            BOOST_THROW_EXCEPTION(BadParamsException());
    }
}

}  // namespace

const std::vector<unsigned char> kGost3411_2012_256ParamsDer = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                                0x07, 0x01, 0x01, 0x02, 0x02};
const std::vector<unsigned char> kGost3411_2012_512ParamsDer = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                                0x07, 0x01, 0x01, 0x02, 0x03};

// Names match exactly and case-sensitively, and a copy of the DER bytes is returned. For example,
// "XA" with GOST3410_2001 gives the encoding of 1.2.643.2.2.36.0, while "TC26-A" with the same
// algorithm throws BadParamsException because that table lacks it.
std::vector<unsigned char> getOidByParams(const std::string& name,
                                          Pkcs11DeviceBase::PublicKeyAlgorithm algorithm) {
    const ParamTable& table = tableOf(algorithm);
    const auto entry = table.find(name);
    if (entry == table.end()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return entry->second;
}

PKCS11_date_st createPKCS11Date(const boost::optional<int64_t>& time) {
    PKCS11_date_st date;
    // No time gives the all-zero date text.
    if (!time) {
        std::memcpy(date.value, "00000000", sizeof date.value);
        return date;
    }
    // Negative times, times past kLastDay and times that fall mid-day all throw. For example,
    // 90000 is rejected because 90000 % 86400 = 3600.
    if (*time < 0 || *time > kLastDay || *time % kSecondsPerDay != 0) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueNotSupportedException());
    }
    // Counts whole days from the epoch, so 86400 gives day 1, 1970-01-02, which is written below
    // as "19700102".
    const boost::gregorian::date day =
        boost::gregorian::date(1970, 1, 1) + boost::gregorian::days(*time / kSecondsPerDay);
    // Room for any int the compiler may assume; the checked range gives exactly eight digits.
    char text[3 * 12];
    std::snprintf(text, sizeof text, "%04d%02d%02d", static_cast<int>(day.year()),
                  static_cast<int>(day.month().as_number()), static_cast<int>(day.day()));
    std::memcpy(date.value, text, sizeof date.value);
    return date;
}
