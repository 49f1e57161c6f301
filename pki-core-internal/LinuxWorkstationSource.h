// The workstation facts of this Linux machine: systemd's machine-id file, the os-release name,
// uname, the password database and getifaddrs. Used by the workstation information text.
#pragma once

#include <string>
#include <vector>

#include "WorkstationSource.h"

class LinuxWorkstationSource final : public WorkstationSource {
public:
    explicit LinuxWorkstationSource(std::string machineIdPath = "/etc/machine-id",
                                    std::string osReleasePath = "/etc/os-release");

    // The first line of the machine-id file.
    std::string machineGuid() const override;
    // PRETTY_NAME of os-release, else the kernel's name and release.
    std::string versionName() const override;
    bool nativeX64() const override;
    // The effective user's name from the password database.
    std::string userName() const override;
    // One record per interface in the order the kernel lists them, loopback included; an
    // all-zero hardware address counts as none.
    std::vector<AdapterRecord> adapters() const override;

private:
    std::string m_machineIdPath;
    std::string m_osReleasePath;
};
