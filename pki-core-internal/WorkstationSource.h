// Where the workstation information text takes its facts from: machine id, operating system,
// user and network adapters. LinuxWorkstationSource reads this machine; tests hand in fixtures.
#pragma once

#include <string>
#include <vector>

// One network adapter: its physical address as upper-case hexadecimal pairs joined by "-" (empty
// when it has none), then its IPv4 and IPv6 addresses in text form.
struct AdapterRecord {
    std::string physicalAddress;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
};

class WorkstationSource {
public:
    virtual ~WorkstationSource() = default;

    // Each text is empty and the list is empty when its source fails.
    virtual std::string machineGuid() const = 0;
    virtual std::string versionName() const = 0;
    // True when the machine's native processor architecture is x86-64.
    virtual bool nativeX64() const = 0;
    virtual std::string userName() const = 0;
    virtual std::vector<AdapterRecord> adapters() const = 0;
};
