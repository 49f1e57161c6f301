// The one-line description of the operating system that the host logs at start, and the
// Windows naming tables it is built from (kept as pure functions so they can be checked here).
#pragma once

#include <cstdint>
#include <string>

// "<product> <architecture>, build: <build>"; never fails. On Linux the product is os-release's
// PRETTY_NAME, the architecture uname's machine and the build the kernel release.
std::string osDescription();

// Product name from an RtlGetVersion record (productType 1 is a workstation).
std::string windowsProductName(uint32_t major, uint32_t minor, uint8_t productType, uint32_t build);

// Name of a GetNativeSystemInfo processor architecture code.
std::string windowsArchitectureName(uint16_t architecture);

// The Windows text for a version record and architecture code.
std::string windowsDescription(uint32_t major, uint32_t minor, uint8_t productType, uint32_t build,
                               uint16_t architecture);

// PRETTY_NAME (else NAME) of an os-release file's text; empty when neither is there.
std::string osReleaseName(const std::string& osReleaseText);
