// Formatting of the workstation information text and the Windows version-name table.
#include "WorkstationInfo.h"

#include "LinuxWorkstationSource.h"

// Gives the date and time followed by UTC and the numeric offset, which is +0000 for a gmtime_r
// result; returns an empty string if the conversion fails.
std::string formatUtcTime(std::time_t now) {
    std::tm broken{};
    if (gmtime_r(&now, &broken) == nullptr) {
        return std::string();
    }
    std::vector<char> buffer(100);
    for (;;) {
        // strftime returns 0 when the text does not fit, so the buffer doubles from 100 bytes
        // until it does.
        const size_t length = std::strftime(buffer.data(), buffer.size(), "%F %T UTC%z", &broken);
        if (length != 0) {
            return std::string(buffer.data(), length);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string formatAdapter(const AdapterRecord& adapter) {
    // An adapter without a hardware address is shown with an all-zero one, followed by its IPv4
    // and then its IPv6 addresses, separated by spaces.
    std::string entry =
        adapter.physicalAddress.empty() ? "00:00:00:00:00:00" : adapter.physicalAddress;
    for (const std::string& address : adapter.ipv4) {
        entry += " " + address;
    }
    for (const std::string& address : adapter.ipv6) {
        entry += " " + address;
    }
    return entry;
}

std::string formatOsName(const WorkstationSource& source) {
    return source.versionName() + (source.nativeX64() ? " x64" : " x86");
}

// Adapters are joined with commas and the fields with semicolons, each as Name:value, in a fixed
// order.
std::string formatSystemInfo(const WorkstationSource& source, std::time_t now) {
    std::string adapters;
    for (const AdapterRecord& adapter : source.adapters()) {
        if (!adapters.empty()) {
            adapters += ",";
        }
        adapters += formatAdapter(adapter);
    }
    return "DateTime:" + formatUtcTime(now) + ";MachineId:" + source.machineGuid() +
           ";OS:" + formatOsName(source) + ";Username:" + source.userName() + ";IP-MAC:" + adapters;
}

std::string getSystemInfo() {
    // Each getter builds its own LinuxWorkstationSource, so separate calls read the system
    // separately.
    return formatSystemInfo(LinuxWorkstationSource(), std::time(nullptr));
}

std::string getMachineGuid() {
    return LinuxWorkstationSource().machineGuid();
}

std::string getOsName() {
    return formatOsName(LinuxWorkstationSource());
}

std::string getUserName() {
    return LinuxWorkstationSource().userName();
}

std::string getWindowsVersionName() {
    return LinuxWorkstationSource().versionName();
}

std::vector<AdapterRecord> getIpMacList() {
    return LinuxWorkstationSource().adapters();
}

// Version 10.0 is split by role, then by build. A workstation (productType 1) below build 21996,
// for example 19045, is Windows 10 and one from 21996 up is Windows 11; any other product type
// gives the server name.
std::string windowsVersionName(const WindowsVersion& version) {
    const bool workstation = version.productType == 1;
    if (version.major == 10 && version.minor == 0) {
        if (!workstation) {
            return "Windows Server 2016";
        }
        return version.build < 21996 ? "Windows 10" : "Windows 11";
    }
    if (version.major > 10 || version.major == 10) {
        return "OS newer than Windows 11";
    }
    if (version.major == 6) {
        // Only minors 1 to 3 of version 6 are named; any other minor falls through to the oldest
        // text.
        switch (version.minor) {
            case 3:
                return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
            case 2:
                return workstation ? "Windows 8" : "Windows Server 2012";
            case 1:
                return workstation ? "Windows 7" : "Windows Server 2008 R2";
            default:
                break;
        }
    }
    return "OS older than Windows 7 or Windows Server 2008 R2";
}
