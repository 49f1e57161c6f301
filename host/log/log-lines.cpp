// The operating-system line, the token attach line and the certificate dump.
#include "log/log-lines.h"

#include <openssl/pem.h>

#include <boost/format.hpp>

#include "logger.h"
#include "os-description.h"

void logSystemInfo() {
    TVLOG(info) << osDescription();
}

// Several type codes share one name. An unknown code prints as at least two uppercase hex digits,
// so 7 gives (0x07) and 0x1AB gives (0x1AB).
std::string deviceTypeName(int32_t tokenType) {
    switch (tokenType) {
        case 1:
        case 9:
        case 65:
        case 73:
        case 169:
        case 201:
            return "Tavinel ONYX";
        case 2:
            return "Tavinel Pebble";
        case 105:
            return "Tavinel ONYX Bluetooth";
        default:
            return (boost::format("Tavinel device with type (0x%|02X|)") % tokenType).str();
    }
}

void logTokenAttach(TokenAttachInfo info) {
    // Each byte goes through unsigned() because a uint8_t would otherwise be streamed as a
    // character; versions {2,1,0,32} give 2.1.0.32.
    const std::string version =
        (boost::format("%1%.%2%.%3%.%4%") % unsigned(info.versions[0]) %
         unsigned(info.versions[1]) % unsigned(info.versions[2]) % unsigned(info.versions[3]))
            .str();
    TVLOG(info) << boost::format(
                       "Detect attaching of %1% (%2%)[%3% KB free of %4% KB]. Rest User PIN "
                       "attempts: %5%/%6%") %
                       deviceTypeName(static_cast<int32_t>(info.tokenType)) % version %
                       info.memoryFree % info.memoryTotal % info.userPinAttemptsLeft %
                       info.userPinAttemptsMax;
}

void logCertificate(X509* certificate) {
    const std::string pem = bioToString(certificate, &PEM_write_bio_X509);
    // The leading newline puts the PEM block on lines of its own, after the time stamp and level
    // prefix.
    TVLOG(info) << '\n' << pem;
}
