// Windows naming tables, the Linux operating-system line and English system error texts.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cerrno>

#include "os-description.h"
#include "win32-exception.h"

namespace {

// One row of the product table: the version record's four inputs and the name expected for them.
struct ProductCase {
    uint32_t major;
    uint32_t minor;
    uint8_t productType;
    uint32_t build;
    const char* name;
};

// Rows sit on each boundary of the function: a nonzero minor on major 10, builds 21995 and 21996,
// server types 2 and 3, and majors 7 and 9 and minors 0 and 4 of major 6, which all fall through
// to the older text.
TEST(WindowsTexts, ProductNames) {
    const ProductCase cases[] = {
        {11, 0, 1, 30000, "OS newer than Windows 11"},
        {10, 1, 1, 1, "OS newer than Windows 11"},
        {10, 0, 1, 21995, "Windows 10"},
        {10, 0, 1, 21996, "Windows 11"},
        {10, 0, 2, 21995, "Windows Server 2016"},
        {10, 0, 3, 30000, "Windows Server 2016"},
        {6, 1, 1, 7601, "Windows 7"},
        {6, 1, 3, 7601, "Windows Server 2008 R2"},
        {6, 2, 1, 0, "Windows 8"},
        {6, 2, 2, 0, "Windows Server 2012"},
        {6, 3, 1, 0, "Windows 8.1"},
        {6, 3, 3, 0, "Windows Server 2012 R2"},
        {6, 0, 1, 0, "OS older than Windows 7 or Windows Server 2008 R2"},
        {6, 4, 1, 0, "OS older than Windows 7 or Windows Server 2008 R2"},
        {5, 1, 1, 0, "OS older than Windows 7 or Windows Server 2008 R2"},
        {7, 0, 1, 0, "OS older than Windows 7 or Windows Server 2008 R2"},
        {9, 9, 1, 0, "OS older than Windows 7 or Windows Server 2008 R2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windowsProductName(c.major, c.minor, c.productType, c.build), c.name)
            << c.major << "." << c.minor << " type " << int(c.productType) << " build " << c.build;
    }
}

TEST(WindowsTexts, ArchitecturesAndWholeLine) {
    // Codes 1 and 0xFFFF lie outside the table and must both give the default name.
    const std::pair<uint16_t, const char*> cases[] = {{0, "x86"},
                                                      {5, "arm"},
                                                      {6, "ia64"},
                                                      {9, "x86_64"},
                                                      {12, "arm64"},
                                                      {1, "unknown arch"},
                                                      {0xFFFF, "unknown arch"}};
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(windowsArchitectureName(code), name) << code;
    }
    EXPECT_EQ(windowsDescription(10, 0, 1, 19045, 9), "Windows 10 x86_64, build: 19045");
}

TEST(LinuxTexts, OsReleaseName) {
    // NAME comes first here, yet PRETTY_NAME is returned.
    EXPECT_EQ(osReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 "
                            "(bookworm)\"\nID=debian\n"),
              "Debian GNU/Linux 12 (bookworm)");
    // Single quotes are removed too, and NAME is used when no PRETTY_NAME is given.
    EXPECT_EQ(osReleaseName("NAME='Other'\nID=x\n"), "Other");
    // A last line with no newline and no quotes is still read.
    EXPECT_EQ(osReleaseName("NAME=Plain"), "Plain");
    // Lines without '=', a blank line and an empty key give an empty result.
    EXPECT_EQ(osReleaseName("garbage\n\n=\n"), "");
}

// Only the tail after the product is compared, since the product depends on the host; the size
// check also requires some product text before it.
TEST(LinuxTexts, OsDescriptionCarriesMachineAndRelease) {
    struct utsname system {};
    ASSERT_EQ(uname(&system), 0);
    const std::string text = osDescription();
    const std::string tail = std::string(" ") + system.machine + ", build: " + system.release;
    ASSERT_GT(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The whole description has to stay on a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(SystemErrors, EnglishTextWhateverTheLocale) {
    // The one-argument constructor reads errno itself, so it is set right before construction.
    errno = EACCES;
    const Win32Exception fromErrno(__FILE__, __LINE__);
    EXPECT_EQ(fromErrno.code(), uint32_t(EACCES));
    // Fixed English text, since the message comes from the "C" locale whatever locale the test
    // runs under.
    EXPECT_STREQ(fromErrno.what(), "Permission denied");
    const Win32Exception unknown(__FILE__, __LINE__, 100000);
    // A code the system has no text for still gives a readable message naming the number.
    EXPECT_STREQ(unknown.what(), "Unknown error 100000");
}

}  // namespace
