// The PIN file of pin-source=file:: what each shape at the path gives. A regular file (through the
// user's own link too) gives its first line; a FIFO, folder or device is refused at once with a
// system error that names the file, and nothing waits (a reader that waited on the FIFO would
// hang the test until ctest's timeout).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "standalone/pin_source.h"

namespace {

class PinSourceTest : public testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TV_TEST_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/pin-source.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::ofstream(m_dir + "/pin") << "12345678\n";
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string m_dir;
};

// The data of the error on top of OpenSSL's queue ("" when none); the queue is emptied.
std::string lastErrorData() {
    const char* data = nullptr;
    int flags = 0;
    const unsigned long error = ERR_peek_last_error_data(&data, &flags);
    std::string text = error != 0 && (flags & ERR_TXT_STRING) != 0 ? data : "";
    ERR_clear_error();
    return text;
}

TEST_F(PinSourceTest, OnlyARegularFileGivesAPinAndNothingWaits) {
    const struct {
        const char* shape;
        const char* pin;  // nullptr: refused
        const char* told;
    } rows[] = {
        {"file", "12345678", ""},
        {"link", "12345678", ""},
        {"fifo", nullptr, "is a FIFO, not a regular file"},
        {"folder", nullptr, "is a folder, not a regular file"},
        {"device link", nullptr, "is a device, not a regular file"},
        {"missing", nullptr, "No such file or directory"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const std::string shape = row.shape;
        const std::string path = m_dir + "/" + shape;
        if (shape == "file") {
            std::ofstream(path) << "12345678\r\nsecond line\n";
        } else if (shape == "link") {
            ASSERT_EQ(::symlink((m_dir + "/pin").c_str(), path.c_str()), 0);
        } else if (shape == "fifo") {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (shape == "folder") {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        } else if (shape == "device link") {
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        }
        ERR_clear_error();
        tv::SecureBytes pin;
        const int ok = tveng::pinFromFile(path, pin);
        EXPECT_EQ(ok, row.pin != nullptr ? 1 : 0);
        EXPECT_EQ(std::string(pin.begin(), pin.end()), row.pin != nullptr ? row.pin : "");
        const std::string told = lastErrorData();
        if (row.pin == nullptr) {
            EXPECT_NE(told.find(path + ": " + row.told), std::string::npos) << told;
        }
    }
}

}  // namespace
