// The usage period of a private key: optional start and end in seconds since 1970-01-01 00:00:00
// UTC. A key reports its own in this form, the page's "notBefore"/"notAfter" arrive in it, and the
// PKCS#10 builder writes it as a privateKeyUsagePeriod extension.
#pragma once

#include <cstdint>
#include <optional>

struct KeyUsagePeriod {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};
