// Certificate validity times (UTCTime or GeneralizedTime) to UTC, as the core reads them.
#pragma once

#include <openssl/asn1.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/optional.hpp>

// The time in UTC; none when the value is not a well-formed time. A "+hhmm" or "-hhmm" ending is
// applied to reach UTC. The date library's range errors (year outside 1400-9999, a day the month
// does not have) pass to the caller.
boost::optional<boost::posix_time::ptime> parseAsn1Time(const ASN1_TIME* time);
