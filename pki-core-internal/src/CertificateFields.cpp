// CertFields from a certificate: names, serial, validity, the four extensions the page reads and
// the printable dump.
#include "CertificateFields.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <ctime>

namespace {

// Builds the page's CertFields from a certificate object. Issuer and subject become lists of
// rdn/value maps in their original order, and both validity bounds become UTC text. Key usage,
// extended key usage, certificate policies and subjectSignTool are each added under their own key
// only when the certificate carries them. The bit table fixes which key-usage bits are read and
// the order in which their names appear.
struct UsageBit {
    uint32_t bit;
    const char* name;
};

// In the order the page lists them.
const UsageBit kUsageBits[] = {
    {0x80, "digitalSignature"}, {0x40, "nonRepudiation"}, {0x20, "keyEncipherment"},
    {0x10, "dataEncipherment"}, {0x08, "keyAgreement"},   {0x04, "keyCertSign"},
    {0x02, "cRLSign"},          {0x01, "encipherOnly"},   {0x8000, "decipherOnly"},
};

// One map per entry, keeping order and duplicates; an empty name gives an empty vector.
std::vector<std::map<std::string, std::string>> nameMaps(
    const CertificateBase::NameEntries& entries) {
    std::vector<std::map<std::string, std::string>> maps;
    for (const auto& [attribute, value] : entries) {
        maps.push_back({{"rdn", attribute}, {"value", value}});
    }
    return maps;
}

std::string utcText(const boost::posix_time::ptime& time) {
    const std::tm parts = boost::posix_time::to_tm(time);
    char text[32];
    // The format always yields 20 characters, so the 32-byte buffer holds it, and length is the
    // count written without the terminator.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

}  // namespace

CertFields certificateFields(const CertificateBase& certificate) {
    CertFields fields;
    fields.issuer = nameMaps(certificate.issuer());
    fields.subject = nameMaps(certificate.subject());
    fields.serialNumber = certificate.serialNumber(true, ":");
    fields.validNotBefore = utcText(certificate.validNotBefore());
    fields.validNotAfter = utcText(certificate.validNotAfter());

    // Without the extension every bit is set, which as a signed number is below 1.
    const uint32_t usage = certificate.keyUsage();
    // A value of 0 is skipped as well; e.g. 0xA0 lists digitalSignature, then keyEncipherment.
    if (static_cast<int32_t>(usage) >= 1) {
        std::vector<std::string>& names = fields.extensions["keyUsage"];
        for (const UsageBit& entry : kUsageBits) {
            if ((usage & entry.bit) != 0) {
                names.push_back(entry.name);
            }
        }
    }
    std::vector<std::string> purposes = certificate.extKeyUsage();
    if (!purposes.empty()) {
        fields.extensions["extKeyUsage"] = std::move(purposes);
    }
    std::vector<std::string> policies = certificate.policies();
    if (!policies.empty()) {
        fields.extensions["certificatePolicies"] = std::move(policies);
    }
    const std::string tool = certificate.subjectSignTool();
    if (!tool.empty()) {
        fields.extensions["subjectSignTool"] = {tool};
    }
    fields.text = certificate.text();
    return fields;
}
