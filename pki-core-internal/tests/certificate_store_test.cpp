// The system stores as folders: handles against openssl's fingerprints of the files, PEM and DER
// files, bundles, links, the system CA folder, and the stores' refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/algorithm/string.hpp>
#include <boost/exception/get_error_info.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "Exception.h"
#include "Log.h"
#include "certificatestore/CertificateHashStore.h"
#include "certificatestore/WinapiException.h"
#include "support/test_util.h"

using CertificateStore::CertificateHashStore;
using CertificateStore::SystemStoreType;
using CertificateStore::WinapiException;

namespace {

std::string g_dir;

std::string sh(const std::string& command) {
    const auto result = coretest::runCommand("cd '" + g_dir + "' && " + command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

std::string handleOf(const std::string& pemFile) {
    const std::string line = sh("openssl x509 -noout -fingerprint -sha1 -in " + pemFile);
    return boost::to_lower_copy(boost::trim_copy(line.substr(line.find('=') + 1)));
}

std::vector<std::string> handlesOf(const std::vector<std::string>& pemFiles) {
    std::vector<std::string> handles;
    for (const std::string& file : pemFiles) {
        handles.push_back(handleOf(file));
    }
    return handles;
}

std::vector<std::string> rootHandles() {
    return CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates();
}

size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Root reads a file whatever its mode: for its scope, the calling thread gives up the two
// capabilities that let it (an ordinary user has nothing to give up). `refuses` tells whether a
// file of mode 000 is now refused.
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutReadOverride() {
        if (m_lowered) {
            ::syscall(SYS_capset, &m_header, m_saved);
        }
    }
    WithoutReadOverride(const WithoutReadOverride&) = delete;
    WithoutReadOverride& operator=(const WithoutReadOverride&) = delete;

    static bool refuses(const std::string& path) {
        const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (file >= 0) {
            ::close(file);
        }
        return file < 0 && errno == EACCES;
    }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

}  // namespace

class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_dir = coretest::makeTestFolder("stores");
        ASSERT_FALSE(g_dir.empty());
        for (const char* name : {"a", "b", "c", "d", "e"}) {
            sh(std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-keyout ") +
               name + ".key -out " + name + ".pem -subj /CN=" + name + " -days 5 2>/dev/null");
        }
        sh("mkdir -p stores/MY stores/CA system && cat b.pem c.pem > stores/MY/20-bundle.pem && "
           "openssl x509 -in d.pem -outform DER -out stores/MY/10-d.der && "
           "cp a.pem stores/MY/30-a.crt && ln -s 30-a.crt stores/MY/40-a-link.0 && "
           "cp c.pem system/c.pem && ln -s c.pem system/abcd1234.0 && "
           "cat a.pem c.pem > system/bundle.crt && mkdir system/subfolder");
        setenv("TV_CERT_STORE_DIR", (g_dir + "/stores").c_str(), 1);
        setenv("TV_SYSTEM_CA_DIR", (g_dir + "/system").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TV_CERT_STORE_DIR");
        unsetenv("TV_SYSTEM_CA_DIR");
        coretest::run("rm -rf '" + g_dir + "'");
    }
};

TEST_F(CertificateStoreTest, FoldersListTheHandlesOfTheirFilesInNameOrder) {
    const std::vector<std::string> my =
        CertificateHashStore(SystemStoreType::fromInt(0)).enumerateCertificates();
    // 10-d.der, then the bundle's two, then a.crt; its link names the same file.
    EXPECT_EQ(my, (std::vector<std::string>{handleOf("d.pem"), handleOf("b.pem"), handleOf("c.pem"),
                                            handleOf("a.pem")}));
    EXPECT_TRUE(CertificateHashStore(SystemStoreType::fromInt(1)).enumerateCertificates().empty());
    // ROOT has no folder of its own here: the system folder stands in. Its hash link comes
    // first (c), the bundle adds a (its c is a repeat), and c.pem is the file the link named.
    const std::vector<std::string> root =
        CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates();
    EXPECT_EQ(root, (std::vector<std::string>{handleOf("c.pem"), handleOf("a.pem")}));
    // With a folder of its own, ROOT lists that folder first.
    sh("mkdir stores/ROOT && cp d.pem stores/ROOT/");
    EXPECT_EQ(CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates(),
              (std::vector<std::string>{handleOf("d.pem"), handleOf("c.pem"), handleOf("a.pem")}));
}

TEST_F(CertificateStoreTest, CertificatesComeBackAsPem) {
    const CertificateHashStore my(SystemStoreType::fromInt(0));
    EXPECT_EQ(my.getCertificate(handleOf("d.pem")), sh("openssl x509 -in d.pem"));
    EXPECT_EQ(my.getCertificate(boost::to_upper_copy(handleOf("b.pem"))),
              sh("openssl x509 -in b.pem"));
    std::string unknown = handleOf("a.pem");
    unknown[0] = unknown[0] == 'f' ? '0' : 'f';
    EXPECT_THROW(CertificateHashStore(SystemStoreType::fromInt(1)).getCertificate(unknown),
                 CertificateNotFoundException);
    EXPECT_THROW(my.getCertificate(unknown), CertificateNotFoundException);
    EXPECT_THROW(my.getCertificate("00:11"), BadParamsException);
}

TEST_F(CertificateStoreTest, Refusals) {
    for (const int bad : {3, -1}) {
        try {
            SystemStoreType::fromInt(bad);
            ADD_FAILURE() << bad;
        } catch (const BadParamsException& e) {
            ASSERT_NE(boost::get_error_info<tag_comment>(e), nullptr);
            EXPECT_EQ(*boost::get_error_info<tag_comment>(e), "Wrong system store type");
        }
    }
    // A store folder that does not exist cannot be opened.
    sh("rm -rf stores/CA");
    try {
        CertificateHashStore store(SystemStoreType::fromInt(1));
        ADD_FAILURE();
    } catch (const WinapiException& e) {
        EXPECT_STREQ(e.what(), "Can not open store; error code: 2");
        EXPECT_EQ(e.code(), 2);
    }
    // ROOT without its folder and without a system folder either.
    setenv("TV_SYSTEM_CA_DIR", "", 1);
    EXPECT_THROW(CertificateHashStore(SystemStoreType::fromInt(2)), WinapiException);
    // A file that holds no certificate.
    sh("echo 'not a certificate' > stores/MY/50-notes.txt");
    EXPECT_THROW(CertificateHashStore(SystemStoreType::fromInt(0)).enumerateCertificates(),
                 OpensslException);
    // A file of the store's own folder that cannot be read ends the listing with the store's
    // error text.
    sh("rm stores/MY/50-notes.txt && chmod 000 stores/MY/30-a.crt");
    const WithoutReadOverride reader;
    if (!WithoutReadOverride::refuses(g_dir + "/stores/MY/30-a.crt")) {
        GTEST_SKIP() << "a file of mode 000 is read all the same here";
    }
    try {
        CertificateHashStore(SystemStoreType::fromInt(0)).enumerateCertificates();
        ADD_FAILURE();
    } catch (const WinapiException& e) {
        EXPECT_STREQ(e.what(),
                     "Expected one of Winapi errors: [-2146885628, 18]; actual error code: 13");
    }
}

TEST_F(CertificateStoreTest, SystemFolderFilesWithoutCertificatesAreSkippedAndNamed) {
    // What a system CA folder holds beside certificates: notes and revocation lists.
    sh("touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=d\\n[d]\\n"
       "database=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n' > ca.cnf && "
       "openssl ca -gencrl -keyfile c.key -cert c.pem -crldays 5 -config ca.cnf -out crl.pem "
       "2>/dev/null");
    sh("echo 'Certificates of this folder are managed by the system.' > system/README && "
       "cp crl.pem system/revoked.crl.pem");
    const std::string log = g_dir + "/store.log";
    FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
    std::vector<std::string> root;
    EXPECT_NO_THROW(root =
                        CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates());
    FB::Log::stopLogging();
    EXPECT_EQ(root, (std::vector<std::string>{handleOf("c.pem"), handleOf("a.pem")}));
    const std::string logged = coretest::readText(log);
    for (const char* file : {"/system/README", "/system/revoked.crl.pem"}) {
        EXPECT_NE(logged.find(g_dir + file), std::string::npos) << logged;
    }
    // A certificate looked up still comes back.
    EXPECT_EQ(CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handleOf("a.pem")),
              sh("openssl x509 -in a.pem"));
}

TEST_F(CertificateStoreTest, DamagedBlocksOfABundleAreSkippedOneByOne) {
    const std::string badBase64 =
        "-----BEGIN CERTIFICATE-----\n!!!! not Base64 !!!!\n-----END CERTIFICATE-----\n";
    const std::string noEndLine = "-----BEGIN CERTIFICATE-----\nMIIBkzCCATmgAwIBAgIU\n";
    const std::string notACertificate =
        "-----BEGIN CERTIFICATE-----\naGVsbG8sIHdvcmxk\n-----END CERTIFICATE-----\n";
    const std::string b = coretest::readText(g_dir + "/b.pem");
    const std::string d = coretest::readText(g_dir + "/d.pem");
    const std::string e = coretest::readText(g_dir + "/e.pem");
    // The system folder lists c and a (its link, bundle and file) before the file tried here.
    const std::vector<std::string> before = handlesOf({"c.pem", "a.pem"});
    const struct {
        const char* what;
        std::string bundle;
        std::vector<std::string> added;
    } cases[] = {
        {"damaged block first", badBase64 + b + d, {"b.pem", "d.pem"}},
        {"block without its end line between", b + noEndLine + d, {"b.pem", "d.pem"}},
        {"a block that holds no certificate between",
         b + notACertificate + d + e,
         {"b.pem", "d.pem", "e.pem"}},
        {"two damaged blocks around one", noEndLine + b + badBase64, {"b.pem"}},
    };
    const std::string log = g_dir + "/store.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        coretest::writeText(g_dir + "/system/damaged.pem", c.bundle);
        FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
        std::vector<std::string> root;
        EXPECT_NO_THROW(root = rootHandles());
        FB::Log::stopLogging();
        std::vector<std::string> expected = before;
        for (const std::string& handle : handlesOf(c.added)) {
            expected.push_back(handle);
        }
        EXPECT_EQ(root, expected);
        EXPECT_NE(coretest::readText(log).find(g_dir + "/system/damaged.pem"), std::string::npos)
            << coretest::readText(log);
        sh("rm -f store.log");
    }
    // The store's own folder too: a damaged block does not hide the certificate after it.
    sh("rm system/damaged.pem");
    coretest::writeText(g_dir + "/stores/MY/50-damaged.pem", badBase64 + e);
    std::vector<std::string> my;
    EXPECT_NO_THROW(my = CertificateHashStore(SystemStoreType::fromInt(0)).enumerateCertificates());
    EXPECT_EQ(my, handlesOf({"d.pem", "b.pem", "c.pem", "a.pem", "e.pem"}));
}

TEST_F(CertificateStoreTest, AnUnreadableFileOfTheSystemFolderIsSkippedAndNamed) {
    // The file itself, and a hash link to one outside, as the system keeps its roots.
    sh("cp e.pem system/locked.pem && chmod 000 system/locked.pem && cp d.pem locked-d.pem && "
       "chmod 000 locked-d.pem && ln -s ../locked-d.pem system/5e1f0a2b.0");
    const WithoutReadOverride reader;
    if (!WithoutReadOverride::refuses(g_dir + "/system/locked.pem")) {
        GTEST_SKIP() << "a file of mode 000 is read all the same here";
    }
    const std::string log = g_dir + "/store.log";
    FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
    std::vector<std::string> root;
    EXPECT_NO_THROW(root = rootHandles());
    FB::Log::stopLogging();
    EXPECT_EQ(root, handlesOf({"c.pem", "a.pem"}));
    for (const char* name : {"/system/locked.pem", "/system/5e1f0a2b.0"}) {
        EXPECT_NE(coretest::readText(log).find(g_dir + name + " skipped: cannot be read"),
                  std::string::npos)
            << coretest::readText(log);
    }
    // The certificates of the readable files are still handed out.
    EXPECT_EQ(CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handleOf("a.pem")),
              sh("openssl x509 -in a.pem"));
}

TEST_F(CertificateStoreTest, AFolderIsReadAgainOnlyWhereItChanged) {
    // Files as an installed system keeps them: written long ago.
    sh("echo 'Certificates of this folder are managed by the system.' > system/README && "
       "touch -d 2001-01-01 system/* stores/MY/*");
    const std::string log = g_dir + "/store.log";
    FB::Log::initLogging({{FB::Log::LogMethod_File, log}}, FB::Log::LogLevel_Warn);
    // What a page does: the list, then each certificate by its handle.
    const std::vector<std::string> root = rootHandles();
    EXPECT_EQ(root, handlesOf({"c.pem", "a.pem"}));
    for (const std::string& handle : root) {
        EXPECT_FALSE(
            CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handle).empty());
    }
    FB::Log::stopLogging();
    // The file without a certificate was read, and its skip logged, once for all three calls.
    EXPECT_EQ(countOf(coretest::readText(log), g_dir + "/system/README"), 1u)
        << coretest::readText(log);
    // A file changed in place, its time set back, and a new file: both are read.
    sh("cp e.pem system/c.pem && touch -d 2001-01-01 system/c.pem && cp d.pem system/d.pem");
    EXPECT_EQ(rootHandles(), handlesOf({"e.pem", "a.pem", "c.pem", "d.pem"}));
    EXPECT_EQ(CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handleOf("e.pem")),
              sh("openssl x509 -in e.pem"));
    // A file removed is gone from the list.
    sh("rm system/bundle.crt");
    EXPECT_EQ(rootHandles(), handlesOf({"e.pem", "d.pem"}));
    EXPECT_THROW(
        CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handleOf("a.pem")),
        CertificateNotFoundException);
}
