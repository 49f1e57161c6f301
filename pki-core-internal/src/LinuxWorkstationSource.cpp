// This machine's workstation facts from files, the password database, uname and getifaddrs.
#include "LinuxWorkstationSource.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>

#include "tv/hex.h"
#include "tv/safe_files.h"

namespace {

// The text of a hardware address, or empty when it has no bytes or only zeros.
std::string physicalAddressText(const unsigned char* bytes, size_t length) {
    // std::all_of is true for an empty range too, so a zero-length address also gives "".
    if (std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; })) {
        return std::string();
    }
    // The bytes become upper-case hex pairs separated by '-'.
    return tv::hex::encode(bytes, bytes + length, '-', tv::hex::Letters::upper);
}

// An os-release value, its quotes removed.
std::string unquoted(std::string value) {
    // Only a matching pair of double or single quotes is removed, so "\"Fedora\"" becomes Fedora,
    // while a value with only an opening quote or a lone quote character stays as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// The text of a small system file (os-release is a link to the system's own), "" when it cannot
// be read: only a regular file is read, and a FIFO put there is not waited on.
std::string readSystemFile(const std::string& path) {
    // The read is bounded at 64 KiB, and any FileError gives "", so callers treat an unreadable
    // file the same as a missing one.
    constexpr size_t kMostBytes = 64 * 1024;
    try {
        return tv::files::readFile(path, kMostBytes, tv::files::Links::follow);
    } catch (const tv::files::FileError&) {
        return std::string();
    }
}

}  // namespace

LinuxWorkstationSource::LinuxWorkstationSource(std::string machineIdPath, std::string osReleasePath)
    : m_machineIdPath(std::move(machineIdPath)), m_osReleasePath(std::move(osReleasePath)) {}

std::string LinuxWorkstationSource::machineGuid() const {
    // Only the first line is taken, without its newline; an empty or unreadable file gives "".
    std::istringstream in(readSystemFile(m_machineIdPath));
    std::string line;
    if (!std::getline(in, line)) {
        return std::string();
    }
    return line;
}

std::string LinuxWorkstationSource::versionName() const {
    std::istringstream in(readSystemFile(m_osReleasePath));
    std::string line;
    // The first PRETTY_NAME line with a non-empty value wins; one such as PRETTY_NAME="" is
    // skipped and the search goes on.
    while (std::getline(in, line)) {
        static const std::string kKey = "PRETTY_NAME=";
        if (line.compare(0, kKey.size(), kKey) == 0) {
            const std::string name = unquoted(line.substr(kKey.size()));
            if (!name.empty()) {
                return name;
            }
        }
    }
    // Without a usable PRETTY_NAME, the kernel name and release are joined by a space, and "" is
    // returned when uname fails.
    utsname system{};
    if (uname(&system) != 0) {
        return std::string();
    }
    return std::string(system.sysname) + " " + system.release;
}

bool LinuxWorkstationSource::nativeX64() const {
    utsname system{};
    // A failed uname reads as not x86_64.
    return uname(&system) == 0 && std::string(system.machine) == "x86_64";
}

std::string LinuxWorkstationSource::userName() const {
    // sysconf gives -1 when the limit is indeterminate, and 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A lookup error, no entry for the effective user, or an entry with a null name all give "".
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_name == nullptr) {
        return std::string();
    }
    return found->pw_name;
}

std::vector<AdapterRecord> LinuxWorkstationSource::adapters() const {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    // freeifaddrs runs on every return after this point, including when a push into a vector
    // throws.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<std::string> names;
    std::vector<AdapterRecord> records;
    // getifaddrs gives one entry per address, so an interface appears several times; names and
    // records are parallel vectors, and each interface name maps to a single record, in order of
    // first appearance, found by linear search.
    const auto recordOf = [&](const char* name) -> AdapterRecord& {
        const auto at = std::find(names.begin(), names.end(), name);
        if (at != names.end()) {
            return records[static_cast<size_t>(at - names.begin())];
        }
        names.emplace_back(name);
        records.emplace_back();
        return records.back();
    };
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) {
            continue;
        }
        // The record is made before the address check, so an interface whose entries carry no
        // address still appears, with empty fields.
        AdapterRecord& record = recordOf(entry->ifa_name);
        const sockaddr* address = entry->ifa_addr;
        if (address == nullptr) {
            continue;
        }
        // Zeroed and sized for the longest IPv6 text, which also fits any IPv4 text.
        char text[INET6_ADDRSTRLEN] = {};
        if (address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            // The length is clamped to the sll_addr array, so a larger sll_halen cannot read past
            // it; a later AF_PACKET entry for the same name overwrites the earlier one.
            record.physicalAddress = physicalAddressText(
                link->sll_addr, std::min<size_t>(link->sll_halen, sizeof link->sll_addr));
        } else if (address->sa_family == AF_INET) {
            const auto* ip = reinterpret_cast<const sockaddr_in*>(address);
            if (inet_ntop(AF_INET, &ip->sin_addr, text, sizeof text) != nullptr) {
                record.ipv4.emplace_back(text);
            }
        } else if (address->sa_family == AF_INET6) {
            const auto* ip = reinterpret_cast<const sockaddr_in6*>(address);
            if (inet_ntop(AF_INET6, &ip->sin6_addr, text, sizeof text) != nullptr) {
                record.ipv6.emplace_back(text);
            }
        }
    }
    return records;
}
