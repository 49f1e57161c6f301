// The workstation information text: formatting on fixtures, the Windows version-name table, and
// this machine's facts against ip(8), id(1) and systemd's machine-id file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LinuxWorkstationSource.h"
#include "WorkstationInfo.h"
#include "support/test_util.h"

namespace {

// Supplies fixed facts to formatSystemInfo: each override returns its public field, which a test
// may change before formatting.
class FixtureSource final : public WorkstationSource {
public:
    std::string machineGuid() const override { return m_machine; }
    std::string versionName() const override { return m_version; }
    bool nativeX64() const override { return m_x64; }
    std::string userName() const override { return m_user; }
    std::vector<AdapterRecord> adapters() const override { return m_adapters; }

    std::string m_machine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    std::string m_version = "Windows 11";
    bool m_x64 = true;
    // A non-ASCII user name checks that UTF-8 passes through the format unchanged.
    std::string m_user = "Иван";
    std::vector<AdapterRecord> m_adapters;
};

// Seconds since the epoch. TimeIsUtcWhateverTheZone adds 3661 (1 h 1 min 1 s) and expects 01:01:01
// in every zone.
constexpr std::time_t kNewYear2024 = 1704067200;

// Drops trailing newlines and spaces from command or file output so it compares with the core's
// values. Empty input stays empty.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

TEST(WorkstationInfoTest, FormatsFixtureFacts) {
    FixtureSource source;
    // Three adapters: one with no MAC and loopback addresses, one with two addresses of each
    // family, and one with a MAC but no addresses.
    source.m_adapters = {
        {"", {"127.0.0.1"}, {"::1"}},
        {"02-FC-00-00-00-01", {"192.0.2.2", "10.0.0.7"}, {"fd00::2", "fe80::fc:ff:fe00:1"}},
        {"0A-0B-0C-0D-0E-0F", {}, {}},
    };
    // Fields are joined by ';' and adapters by ','. Each adapter prints its MAC, then its IPv4 and
    // then its IPv6 addresses, separated by spaces. A missing MAC prints as 00:00:00:00:00:00, and
    // an adapter with no addresses prints its MAC alone.
    EXPECT_EQ(formatSystemInfo(source, kNewYear2024),
              "DateTime:2024-01-01 00:00:00 UTC+0000;MachineId:3d1219c7c4c5404aaa1f6d2a48adfda4;"
              "OS:Windows 11 x64;Username:Иван;IP-MAC:00:00:00:00:00:00 127.0.0.1 ::1,"
              "02-FC-00-00-00-01 192.0.2.2 10.0.0.7 fd00::2 fe80::fc:ff:fe00:1,0A-0B-0C-0D-0E-0F");

    FixtureSource bare;
    bare.m_machine.clear();
    bare.m_user.clear();
    bare.m_version = "Debian GNU/Linux 12 (bookworm)";
    bare.m_x64 = false;
    // Empty machine id and user name keep their labels. nativeX64 false prints x86, no adapters
    // leaves IP-MAC empty, and time 0 prints the epoch's start.
    EXPECT_EQ(formatSystemInfo(bare, 0),
              "DateTime:1970-01-01 00:00:00 UTC+0000;MachineId:;OS:Debian GNU/Linux 12 (bookworm) "
              "x86;Username:;IP-MAC:");
}

TEST(WorkstationInfoTest, TimeIsUtcWhateverTheZone) {
    // TZ is copied because a later setenv may invalidate the pointer getenv returned. The copy
    // restores the original zone afterwards so later tests are unaffected.
    const char* saved = std::getenv("TZ");
    const std::string before = saved != nullptr ? saved : "";
    // The zones cover offsets east and west of UTC, including one with a half-hour offset.
    for (const char* zone : {"UTC", "Asia/Vladivostok", "America/St_Johns", "Etc/GMT+12"}) {
        setenv("TZ", zone, 1);
        // Without tzset the C library could keep using the previous zone.
        tzset();
        EXPECT_EQ(formatUtcTime(kNewYear2024 + 3661), "2024-01-01 01:01:01 UTC+0000") << zone;
    }
    if (saved != nullptr) {
        setenv("TZ", before.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(WorkstationInfoTest, WindowsVersionNames) {
    struct Case {
        WindowsVersion version;
        const char* name;
    };
    // Each row is major, minor, build and product type. Builds 21996 and 21995 are the edge
    // between Windows 11 and Windows 10. Product types 2 and 3 give server names whatever the
    // build, and versions above or below the table fall into the two catch-all names, all zeros
    // included.
    const Case cases[] = {
        {{10, 0, 22000, 1}, "Windows 11"},
        {{10, 0, 21996, 1}, "Windows 11"},
        {{10, 0, 21995, 1}, "Windows 10"},
        {{10, 0, 19045, 1}, "Windows 10"},
        {{10, 0, 22000, 3}, "Windows Server 2016"},
        {{10, 0, 17763, 2}, "Windows Server 2016"},
        {{6, 3, 9600, 1}, "Windows 8.1"},
        {{6, 3, 9600, 3}, "Windows Server 2012 R2"},
        {{6, 2, 9200, 1}, "Windows 8"},
        {{6, 2, 9200, 2}, "Windows Server 2012"},
        {{6, 1, 7601, 1}, "Windows 7"},
        {{6, 1, 7601, 3}, "Windows Server 2008 R2"},
        {{10, 1, 0, 1}, "OS newer than Windows 11"},
        {{11, 0, 0, 3}, "OS newer than Windows 11"},
        {{6, 0, 6002, 1}, "OS older than Windows 7 or Windows Server 2008 R2"},
        {{6, 4, 0, 1}, "OS older than Windows 7 or Windows Server 2008 R2"},
        {{5, 1, 2600, 1}, "OS older than Windows 7 or Windows Server 2008 R2"},
        {{0, 0, 0, 0}, "OS older than Windows 7 or Windows Server 2008 R2"},
    };
    for (const Case& c : cases) {
        // The message names the failing row, since the loop otherwise hides which case broke.
        EXPECT_EQ(windowsVersionName(c.version), c.name)
            << c.version.major << "." << c.version.minor << " build " << c.version.build << " type "
            << c.version.productType;
    }
}

TEST(WorkstationInfoTest, LinuxSourceReadsItsFiles) {
    const std::string dir = coretest::makeTestFolder("workstation");
    // An empty folder would make the paths below point at the file system root.
    ASSERT_FALSE(dir.empty());
    coretest::writeText(dir + "/machine-id", "0123456789abcdef0123456789abcdef\n");
    // Only PRETTY_NAME is expected as the version name, not NAME.
    coretest::writeText(
        dir + "/os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    const LinuxWorkstationSource source(dir + "/machine-id", dir + "/os-release");
    EXPECT_EQ(source.machineGuid(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(source.versionName(), "Debian GNU/Linux 12 (bookworm)");

    // Without the files: no machine id, and the kernel's name and release.
    const LinuxWorkstationSource missing(dir + "/none", dir + "/none");
    EXPECT_EQ(missing.machineGuid(), "");
    EXPECT_EQ(missing.versionName(), trimmed(coretest::run("uname -s -r")));

    // A FIFO in a file's place is not waited on: no machine id, the kernel's name and release.
    coretest::run("mkfifo '" + dir + "/fifo'");
    const LinuxWorkstationSource fifo(dir + "/fifo", dir + "/fifo");
    EXPECT_EQ(fifo.machineGuid(), "");
    EXPECT_EQ(fifo.versionName(), trimmed(coretest::run("uname -s -r")));
    // Removes the folder, the FIFO included.
    coretest::run("rm -rf '" + dir + "'");
}

// Adapters from "ip -o link" and "ip -o addr", in link order.
std::vector<AdapterRecord> adaptersFromIp() {
    std::vector<std::string> names;
    std::map<std::string, AdapterRecord> byName;
    std::istringstream links(coretest::runCommand("ip -o link", false).output);
    std::string line;
    // Captures the interface name, drops an "@peer" suffix, then takes the link type and an
    // optional MAC as group 4.
    const std::regex linkLine(R"(^\d+: ([^:@ ]+)(@[^:]*)?: .*link/(\S+)(?: ([0-9a-f:]+))?)");
    while (std::getline(links, line)) {
        std::smatch parts;
        if (!std::regex_search(line, parts, linkLine)) {
            continue;
        }
        names.push_back(parts[1]);
        std::string mac = parts[4].str();
        // The first time a name appears, operator[] creates its empty record.
        AdapterRecord& record = byName[parts[1]];
        // An all-zero MAC counts as none and leaves physicalAddress empty. Any other MAC becomes
        // upper case with dashes, as in 02:fc:00:00:00:01 becoming 02-FC-00-00-00-01.
        if (!mac.empty() && mac.find_first_not_of("0:") != std::string::npos) {
            for (char& c : mac) {
                c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            record.physicalAddress = mac;
        }
    }
    std::istringstream addresses(coretest::runCommand("ip -o addr", false).output);
    // Captures the interface name, the family (inet or inet6) and the address up to its prefix
    // length.
    const std::regex addressLine(R"(^\d+: ([^:@ ]+)\s+(inet6?) ([^/ ]+))");
    while (std::getline(addresses, line)) {
        std::smatch parts;
        if (std::regex_search(line, parts, addressLine)) {
            // An address whose interface never appeared in "ip -o link" gets a record that is
            // never returned, because output follows the link names only.
            AdapterRecord& record = byName[parts[1]];
            (parts[2] == "inet" ? record.ipv4 : record.ipv6).push_back(parts[3]);
        }
    }
    std::vector<AdapterRecord> records;
    for (const std::string& name : names) {
        records.push_back(byName[name]);
    }
    return records;
}

// One adapter per line, so a mismatch shows which adapter differs.
std::string describe(const std::vector<AdapterRecord>& adapters) {
    std::string text;
    for (const AdapterRecord& adapter : adapters) {
        text += formatAdapter(adapter) + "\n";
    }
    return text;
}

TEST(WorkstationInfoTest, ThisMachineAgreesWithIpAndId) {
    if (coretest::runCommand("ip -o link").status != 0) {
        GTEST_SKIP() << "ip(8) is not available";
    }
    // The core's adapter list must match ip's, both in order and in formatted content.
    EXPECT_EQ(describe(getIpMacList()), describe(adaptersFromIp()));
    EXPECT_EQ(getUserName(), trimmed(coretest::runCommand("id -un", false).output));
    EXPECT_EQ(getMachineGuid(), trimmed(coretest::readText("/etc/machine-id")));

    const std::string info = getSystemInfo();
    std::string adapters;
    for (const AdapterRecord& adapter : adaptersFromIp()) {
        adapters += (adapters.empty() ? "" : ",") + formatAdapter(adapter);
    }
    // The pattern fixes the field order. Group 2 captures the whole IP-MAC list, which is then
    // compared with ip's adapters joined by commas.
    const std::regex shape(
        R"(^DateTime:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+0000;MachineId:[^;]*;OS:[^;]+ x(64|86);Username:[^;]*;IP-MAC:(.*)$)");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(info, parts, shape)) << info;
    EXPECT_EQ(parts[2].str(), adapters);
    // The user name must appear as a whole field, bounded by its label and the next ';'.
    EXPECT_NE(info.find(";Username:" + getUserName() + ";"), std::string::npos);
}
