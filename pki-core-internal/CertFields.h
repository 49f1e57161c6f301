// CertFields: a certificate described field by field for the page, the result of the core's
// certificate-parsing operations; the plug-ins turn it into the page's object.
#pragma once

#include <map>
#include <string>
#include <vector>

struct CertFields {
    // One map per name entry, in certificate order: "rdn" the attribute's long name, "value" its
    // text.
    std::vector<std::map<std::string, std::string>> issuer;
    std::vector<std::map<std::string, std::string>> subject;
    // Upper-case hexadecimal byte pairs joined by ":".
    std::string serialNumber;
    // "%Y-%m-%dT%H:%M:%SZ", UTC.
    std::string validNotBefore;
    std::string validNotAfter;
    // "keyUsage", "extKeyUsage", "certificatePolicies", "subjectSignTool", each only when it has
    // a value.
    std::map<std::string, std::vector<std::string>> extensions;
    // The certificate's printable dump.
    std::string text;
};
