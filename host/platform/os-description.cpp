// Operating-system text: Windows naming tables and the Linux stand-in over uname and os-release.
#include "os-description.h"

#include <sys/utsname.h>

#include <sstream>

#include "tv/safe_files.h"

// Checks run in a fixed order: any major of 11 or more, or major 10 with a nonzero minor, is
// "newer" before anything else is looked at. Only productType 1 counts as a workstation, so types
// 2 and 3 both take the server names.
std::string windowsProductName(uint32_t major, uint32_t minor, uint8_t productType,
                               uint32_t build) {
    const bool workstation = productType == 1;
    if (major >= 11 || (major == 10 && minor != 0)) {
        // For example 10.1 lands here whatever its type and build.
        return "OS newer than Windows 11";
    }
    if (major == 10) {
        // A server on major 10 is "Windows Server 2016" for every build; the build split below
        // applies to workstations only.
        if (!workstation) {
            return "Windows Server 2016";
        }
        // The build alone separates the two: 21995 gives "Windows 10", 21996 gives "Windows 11".
        return build < 21996 ? "Windows 10" : "Windows 11";
    }
    if (major == 6) {
        switch (minor) {
            case 1:
                return workstation ? "Windows 7" : "Windows Server 2008 R2";
            case 2:
                return workstation ? "Windows 8" : "Windows Server 2012";
            case 3:
                return workstation ? "Windows 8.1" : "Windows Server 2012 R2";
            default:
                break;
        }
    }
    // Reached by every major below 10 other than 6.1 to 6.3, so 6.0, 6.4, 5.1 and also 7.0 or 9.9
    // all get this text.
    return "OS older than Windows 7 or Windows Server 2008 R2";
}

std::string windowsArchitectureName(uint16_t architecture) {
    switch (architecture) {
        case 0:
            return "x86";
        case 5:
            return "arm";
        case 6:
            return "ia64";
        case 9:
            return "x86_64";
        case 12:
            return "arm64";
        default:
            // Codes outside the five listed, such as 1 or 0xFFFF, fall here.
            return "unknown arch";
    }
}

std::string windowsDescription(uint32_t major, uint32_t minor, uint8_t productType, uint32_t build,
                               uint16_t architecture) {
    // The build feeds both the product choice and the tail, e.g. (10, 0, 1, 19045, 9) gives
    // "Windows 10 x86_64, build: 19045".
    return windowsProductName(major, minor, productType, build) + " " +
           windowsArchitectureName(architecture) + ", build: " + std::to_string(build);
}

// Each line is split at its first '=', so a value may itself hold '='; lines without one are
// skipped, and a later line with the same key replaces the earlier value.
std::string osReleaseName(const std::string& osReleaseText) {
    std::istringstream lines(osReleaseText);
    std::string line;
    std::string pretty;
    std::string name;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        // One pair of quotes is removed only when both ends hold the same quote character: 'Other'
        // becomes Other, while a value opening with one kind and closing with the other is kept
        // whole.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "PRETTY_NAME") {
            pretty = value;
        } else if (key == "NAME") {
            name = value;
        }
    }
    // PRETTY_NAME wins even when NAME comes after it; an empty PRETTY_NAME falls back to NAME, and
    // neither gives an empty string.
    return pretty.empty() ? name : pretty;
}

std::string osDescription() {
    struct utsname system {};
    if (uname(&system) != 0) {
        // Without uname neither the machine nor the release is known, so a fixed text replaces the
        // whole line.
        return "Unable to retrieve OS version.";
    }
    std::string product;
    // /etc/os-release is a link to the system's own; only a regular file is read, and nothing
    // put in its place is waited on.
    constexpr size_t kMostBytes = 64 * 1024;
    // The /etc file is tried first; a read error or a file naming no product moves on to the
    // /usr/lib one.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        try {
            product =
                osReleaseName(tv::files::readFile(path, kMostBytes, tv::files::Links::follow));
        } catch (const tv::files::FileError&) {
            continue;
        }
        if (!product.empty()) {
            break;
        }
    }
    if (product.empty()) {
        // With no os-release name from either file, the kernel's own name stands as the product.
        product = system.sysname;
    }
    // The same shape as the Windows text: product, machine, then the kernel release after "build:
    // ".
    return product + " " + system.machine + ", build: " + system.release;
}
