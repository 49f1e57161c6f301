// The requested extensions of a PKCS#10 request, each built as its ASN.1 structure from the
// page's values: key usage, extended key usage, certificate policies, private-key usage period
// and subjectSignTool. Used by Pkcs10Request only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PrivateKeyBase.h"
#include "tv/openssl_handles.h"

namespace RequestExtensions {

// Bits named by OpenSSL's key usage names (short or long form); an unknown name is refused.
openssl::X509ExtensionPtr keyUsage(const std::vector<std::string>& names, bool critical);

// Each purpose once (the first text of a known purpose wins), in byte-wise text order.
openssl::X509ExtensionPtr extKeyUsage(const std::vector<std::string>& purposes, bool critical);

// One policy per identifier, in the given order, without qualifiers.
openssl::X509ExtensionPtr certificatePolicies(const std::vector<std::string>& policies,
                                              bool critical);

// SEQUENCE of [0] notBefore and [1] notAfter GeneralizedTimes, each only when given; not
// critical. The period must be checked by the caller.
openssl::X509ExtensionPtr privateKeyUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period);

// The tool's text as a UTF8String under 1.2.643.100.111.
openssl::X509ExtensionPtr subjectSignTool(const std::string& tool, bool critical);

// "YYYYMMDDHHMMSSZ" of seconds since 1970-01-01 00:00:00 UTC; throws
// PrivateKeyUsagePeriodValueNotSupportedException outside the years 0000 to 9999.
std::string generalizedTimeText(std::int64_t seconds);

}  // namespace RequestExtensions
