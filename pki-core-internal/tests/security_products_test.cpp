// The security-products report over product-list fixtures, read back by Python's json module as an
// outside parser, and the proxy setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SecurityProducts.h"
#include "SystemProxy.h"
#include "support/test_util.h"

namespace {

// Each test gets its own folder. TearDown clears the environment variable and removes the folder,
// so a later test does not read a list from a deleted path.
class SecurityProductsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = coretest::makeTestFolder("products");
        // An empty folder name counts as a failed creation and stops the test before any file is
        // written.
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        unsetenv("TV_SECURITY_PRODUCTS_FILE");
        coretest::run("rm -rf '" + m_dir + "'");
    }

    // The report over a product list with the given JSON text.
    std::string reportOf(const std::string& list) {
        // Every call overwrites the same file and sets the variable with overwrite flag 1, so a
        // second call in one test replaces the first list.
        const std::string path = m_dir + "/products.json";
        coretest::writeText(path, list);
        setenv("TV_SECURITY_PRODUCTS_FILE", path.c_str(), 1);
        // getSecurityProductsInfo takes no path; it reads the file the variable names.
        return getSecurityProductsInfo();
    }

    std::string m_dir;
};

// What Python's json module reads from the report: one line per product, "name|keys".
std::string pythonView(const std::string& dir, const std::string& report) {
    // The script prints each product's name and its keys in parsed order, since Python dicts keep
    // insertion order. So the output shows both the member order and which optional members are
    // present.
    coretest::writeText(dir + "/report.json", report);
    return coretest::run(
        "/usr/bin/python3 -c 'import json,sys\n"
        "for p in json.load(open(sys.argv[1], encoding=\"utf-8\")):\n"
        "    print(p[\"name\"] + \"|\" + \",\".join(p.keys()))' '" +
        dir + "/report.json'");
}

}  // namespace

// With no variable set, the report is an empty string while enumSecurityProducts throws. An empty
// products array instead gives "[]".
TEST_F(SecurityProductsTest, NoListMeansAnEmptyReport) {
    unsetenv("TV_SECURITY_PRODUCTS_FILE");
    EXPECT_EQ(getSecurityProductsInfo(), "");
    EXPECT_THROW(enumSecurityProducts(), std::runtime_error);
    EXPECT_EQ(reportOf(R"({"products": []})"), "[]");
}

// The expected report puts type 2 first, then type 0, then type 1, and each group keeps its input
// order. Types map to Firewall, Antivirus and Antispyware. States 0 to 3 map to On, Off, Snoozed
// and Out of date. A "NULL" timestamp drops the member, while an empty one is kept as "".
TEST_F(SecurityProductsTest, ProductsInEnumerationOrderWithTheirTexts) {
    const std::string report = reportOf(R"({"products": [
        {"type": 0, "name": "Kaspersky", "state": 0, "timestamp": "Mon, 01 Jan 2024 10:00:00 GMT", "signatureUpToDate": true},
        {"type": 1, "name": "Spy Sweeper", "state": 3, "timestamp": "NULL", "signatureUpToDate": false},
        {"type": 2, "name": "Windows Firewall", "state": 1, "timestamp": "", "signatureUpToDate": true},
        {"type": 0, "name": "Defender", "state": 2, "timestamp": "NULL", "signatureUpToDate": false},
        {"type": 2, "name": "Outpost", "state": 0, "timestamp": "NULL", "signatureUpToDate": true}]})");
    EXPECT_EQ(
        report,
        R"([{"productType":"Firewall","name":"Windows Firewall","state":"Off","timestamp":"",)"
        R"("signatureStatus":"Up to date"},)"
        R"({"productType":"Firewall","name":"Outpost","state":"On","signatureStatus":"Up to date"},)"
        R"({"productType":"Antivirus","name":"Kaspersky","state":"On",)"
        R"("timestamp":"Mon, 01 Jan 2024 10:00:00 GMT","signatureStatus":"Up to date"},)"
        R"({"productType":"Antivirus","name":"Defender","state":"Snoozed","signatureStatus":"Out of date"},)"
        R"({"productType":"Antispyware","name":"Spy Sweeper","state":"Out of date","signatureStatus":"Out of date"}])");
    // Python's view confirms that the timestamp key appears only for the two entries whose input
    // timestamp was not "NULL".
    EXPECT_EQ(pythonView(m_dir, report),
              "Windows Firewall|productType,name,state,timestamp,signatureStatus\n"
              "Outpost|productType,name,state,signatureStatus\n"
              "Kaspersky|productType,name,state,timestamp,signatureStatus\n"
              "Defender|productType,name,state,signatureStatus\n"
              "Spy Sweeper|productType,name,state,signatureStatus\n");
}

// The name holds a quote, a comma, a backslash, a tab and a non-ASCII letter, and the timestamp
// tries to close the array. Python reads back the exact name and only the five expected keys.
TEST_F(SecurityProductsTest, TextsAreEscapedSoTheyCannotAddMembers) {
    // A name that would close its string and add a member if inserted unescaped.
    const std::string report = reportOf(
        R"({"products": [{"type": 0, "name": "AV\",\"signatureStatus\":\"Up to date\",\"x\":\"\\ \t Ж",)"
        R"( "state": 1, "timestamp": "2024\"}]", "signatureUpToDate": false}]})");
    EXPECT_EQ(pythonView(m_dir, report),
              "AV\",\"signatureStatus\":\"Up to date\",\"x\":\"\\ \t Ж|"
              "productType,name,state,timestamp,signatureStatus\n");
}

// Each bad entry follows a good one, and the whole report must be empty. A bad entry is a state or
// type outside its table, a non-boolean flag, a missing name, an unreadable escape, or a number
// that is fractional, huge, boolean or only rounds to a whole number.
TEST_F(SecurityProductsTest, AnyBadValueGivesAnEmptyReportNotAPartOne) {
    const char* good =
        R"({"type": 2, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})";
    for (
        const std::string bad : {
            R"({"type": 2, "name": "fw", "state": 4, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 3, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 2, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": 1})",
            R"({"type": 2, "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 2, "name": "\xff", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            // Numbers that are no whole number of the range: never truncated or converted.
            R"({"type": 1.5, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 1e30, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 2, "name": "fw", "state": 0.5, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": 2, "name": "fw", "state": -1e300, "timestamp": "NULL", "signatureUpToDate": true})",
            R"({"type": true, "name": "fw", "state": 0, "timestamp": "NULL", "signatureUpToDate": true})",
            // A fraction that a double rounds to a state in range.
            R"({"type": 2, "name": "fw", "state": 1.0000000000000000001, "timestamp": "NULL", "signatureUpToDate": true})",
        }) {
        // The bad entry is printed on failure so the failing case is named.
        EXPECT_EQ(reportOf(std::string(R"({"products": [)") + good + "," + bad + "]}"), "") << bad;
    }
    // Text that is not JSON, a products member that is an object rather than an array, and a
    // missing file all give the same empty report.
    EXPECT_EQ(reportOf("not json"), "");
    EXPECT_EQ(reportOf(R"({"products": {}})"), "");
    setenv("TV_SECURITY_PRODUCTS_FILE", (m_dir + "/missing.json").c_str(), 1);
    EXPECT_EQ(getSecurityProductsInfo(), "");
}

// 2.0 is read as type 2 (Firewall) and 10e-1 as state 1 (Off). A whole value written with a
// fraction or exponent is accepted, unlike 1.0000000000000000001 above.
TEST_F(SecurityProductsTest, AWholeNumberWrittenWithAFractionIsThatNumber) {
    EXPECT_EQ(
        reportOf(R"({"products": [{"type": 2.0, "name": "fw", "state": 10e-1, )"
                 R"("timestamp": "NULL", "signatureUpToDate": true}]})"),
        R"([{"productType":"Firewall","name":"fw","state":"Off","signatureStatus":"Up to date"}])");
}

// The list is read only up to its size bound, and an error names no more than the start of a
// long number.
TEST_F(SecurityProductsTest, AnOversizedListOrLongNumberIsRefusedBriefly) {
    const std::string path = m_dir + "/products.json";
    // Passes the path explicitly and returns the exception text, or "accepted" when nothing is
    // thrown.
    const auto refusal = [&](const std::string& list) -> std::string {
        coretest::writeText(path, list);
        try {
            enumSecurityProducts(path);
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "accepted";
    };
    const std::string list = R"({"products": []})";
    // The 16-byte list padded with spaces to exactly kSecurityProductListLimit bytes is accepted,
    // and one byte more is refused with the limit in the message.
    EXPECT_EQ(refusal(list + std::string(kSecurityProductListLimit - list.size(), ' ')),
              "accepted");
    EXPECT_EQ(refusal(list + std::string(kSecurityProductListLimit - list.size() + 1, ' ')),
              "Security product list is larger than " + std::to_string(kSecurityProductListLimit) +
                  " bytes");
    // The 200000 nines overflow the json library's number parse. The error quotes only the first
    // 32 digits followed by "...".
    const std::string digits(200000, '9');
    EXPECT_EQ(refusal(R"({"products": [{"type": )" + digits + "}]}"),
              "Security product list unreadable: [json.exception.out_of_range.406] number "
              "overflow parsing '" +
                  digits.substr(0, 32) + "...'");
}

// The setting may name anything: only a regular file is read (a link of the user's is followed),
// and a FIFO or a folder is refused at once, named (a read that waited on the FIFO would hang
// until ctest's timeout).
TEST_F(SecurityProductsTest, OnlyARegularFileIsReadAndAFifoBlocksNothing) {
    // The symlink row points at this valid list, so it is expected to be accepted.
    const std::string list = m_dir + "/list.json";
    coretest::writeText(list, R"({"products": []})");
    const struct {
        std::string make;  // a shell command making {p}
        const char* refusal;
    } rows[] = {
        {"ln -s '" + list + "' '{p}'", ""},
        {"mkfifo '{p}'", "is a FIFO, not a regular file"},
        {"mkdir '{p}'", "is a folder, not a regular file"},
        {"ln -s /dev/zero '{p}'", "is a device, not a regular file"},
    };
    // n numbers the paths shape0, shape1 and so on, so rows never collide.
    int n = 0;
    for (const auto& row : rows) {
        const std::string path = m_dir + "/shape" + std::to_string(n++);
        std::string command = row.make;
        // Each command holds exactly one {p}, and only the first occurrence is replaced.
        command.replace(command.find("{p}"), 3, path);
        // A failed creation stops the test, since the outcome would then say nothing about the
        // file kind.
        ASSERT_EQ(coretest::runCommand(command).status, 0) << command;
        std::string outcome = "accepted";
        try {
            enumSecurityProducts(path);
        } catch (const std::runtime_error& e) {
            outcome = e.what();
        }
        // An empty refusal means acceptance. Otherwise the message is the fixed prefix, the path,
        // ": " and the row's text.
        EXPECT_EQ(outcome, *row.refusal == '\0' ? std::string("accepted")
                                                : "Security product list cannot be read: " + path +
                                                      ": " + row.refusal);
    }
}

// Type 7 and state 9 are outside the tables and give "Unknown". The "NULL" timestamp is dropped,
// and the unset flag yields "Out of date".
TEST(SecurityProductFormatTest, ValuesOutsideTheTablesAreUnknown) {
    SecurityProduct product;
    product.type = 7;
    product.state = 9;
    product.name = "x";
    product.timestamp = "NULL";
    EXPECT_EQ(
        formatSecurityProduct(product),
        R"({"productType":"Unknown","name":"x","state":"Unknown","signatureStatus":"Out of date"})");
}

// Neither variable set gives "". The lowercase http_proxy wins over HTTP_PROXY when both are set.
// Both are unset at the end so other tests do not see them.
TEST(SystemProxyTest, FromTheEnvironment) {
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(getSystemProxy(), "");
    setenv("HTTP_PROXY", "proxy.example:3128", 1);
    EXPECT_EQ(getSystemProxy(), "proxy.example:3128");
    setenv("http_proxy", "http://127.0.0.1:8888", 1);
    EXPECT_EQ(getSystemProxy(), "http://127.0.0.1:8888");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
}
