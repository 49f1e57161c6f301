// The core's validity-time parser.
#include "Asn1Time.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <string>

namespace {

// Only ASCII '0' to '9' count as digits, so locale-dependent digits or signs never pass.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the two ASCII digits at `at` as a number, for example "07" gives 7. It returns false when
// fewer than two characters remain or either is not a digit, and then leaves `value` unchanged.
bool twoDigits(const std::string& text, size_t at, int& value) {
    if (at + 2 > text.size() || !isDigit(text[at]) || !isDigit(text[at + 1])) {
        return false;
    }
    value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

}  // namespace

boost::optional<boost::posix_time::ptime> parseAsn1Time(const ASN1_TIME* time) {
    if (time == nullptr) {
        return boost::none;
    }
    const int type = ASN1_STRING_type(time);
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) {
        return boost::none;
    }
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<size_t>(ASN1_STRING_length(time)));
    // The first ten characters must all be digits. This covers every year digit, so the UTCTime
    // read below cannot fail and its result is ignored.
    if (text.size() < 10) {
        return boost::none;
    }
    for (size_t i = 0; i < 10; ++i) {
        if (!isDigit(text[i])) {
            return boost::none;
        }
    }
    size_t at = 0;
    int year = 0;
    int part = 0;
    if (type == V_ASN1_UTCTIME) {
        twoDigits(text, 0, part);
        // UTCTime has a two-digit year. "49" becomes 2049 and "50" becomes 1950.
        year = part < 50 ? 2000 + part : 1900 + part;
        at = 2;
    } else {
        int century = 0;
        if (!twoDigits(text, 0, century) || !twoDigits(text, 2, part)) {
            return boost::none;
        }
        // For GeneralizedTime, "2024…" gives century 20 and part 24, so the year is 2024.
        year = century * 100 + part;
        at = 4;
    }
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!twoDigits(text, at, month) || month < 1 || month > 12 || !twoDigits(text, at + 2, day) ||
        !twoDigits(text, at + 4, hour) || !twoDigits(text, at + 6, minute)) {
        return boost::none;
    }
    at += 8;
    // Seconds are optional. When they are missing, `at` stays on the zone.
    if (twoDigits(text, at, second)) {
        at += 2;
    }
    // The zone: "Z", or "+hhmm"/"-hhmm" to subtract to reach UTC.
    int offsetMinutes = 0;
    // The last character chooses the zone form. With a final 'Z', the 'Z' must come right after
    // the minutes or seconds, so anything between them, such as ".5Z", is refused.
    if (text.back() == 'Z') {
        if (at >= text.size() || text[at] != 'Z') {
            return boost::none;
        }
    } else {
        int offsetHours = 0;
        int offsetMinutePart = 0;
        if (at >= text.size() || (text[at] != '+' && text[at] != '-') ||
            !twoDigits(text, at + 1, offsetHours) || !twoDigits(text, at + 3, offsetMinutePart)) {
            return boost::none;
        }
        // "+0130" gives 90 minutes, and subtracting them turns 12:00 local into 10:30 UTC. With
        // "-0500" the value is -300, so subtracting adds five hours.
        offsetMinutes = (offsetHours * 60 + offsetMinutePart) * (text[at] == '-' ? -1 : 1);
    }
    const boost::gregorian::date date(static_cast<unsigned short>(year),
                                      static_cast<unsigned short>(month),
                                      static_cast<unsigned short>(day));
    return boost::posix_time::ptime(date, boost::posix_time::hours(hour) +
                                              boost::posix_time::minutes(minute) +
                                              boost::posix_time::seconds(second)) -
           boost::posix_time::minutes(offsetMinutes);
}
