// The workstation information text that a CMS signature may carry as its systemInfo attribute:
// time, machine id, operating system, user and network adapters, built afresh on every call.
// Used by CMS signing; the formatting takes any WorkstationSource so it is tested on fixtures.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "WorkstationSource.h"

// "DateTime:<UTC time>;MachineId:<id>;OS:<os>;Username:<user>;IP-MAC:<adapters>" of this machine
// now.
std::string getSystemInfo();
std::string formatSystemInfo(const WorkstationSource& source, std::time_t now);

// "%F %T UTC%z" of the time broken down as UTC.
std::string formatUtcTime(std::time_t now);
// The address ("00:00:00:00:00:00" for none), then " " and each IPv4, then each IPv6 address.
std::string formatAdapter(const AdapterRecord& adapter);
// The version name, " ", and "x64" or "x86".
std::string formatOsName(const WorkstationSource& source);

// The single facts of this machine, each empty when its source fails.
std::string getMachineGuid();
std::string getOsName();
std::string getUserName();
std::string getWindowsVersionName();
std::vector<AdapterRecord> getIpMacList();

// A Windows version as the system reports it; productType 1 is a workstation.
struct WindowsVersion {
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long build = 0;
    unsigned productType = 0;
};

// The Windows version-name table ("Windows 11", "Windows Server 2016", ...): what a Windows
// source names its system by.
std::string windowsVersionName(const WindowsVersion& version);
