// The system stores as folders: handles against openssl's fingerprints of the files, PEM and DER
// files, bundles, links, the system CA folder, and the stores' refusals.
#include <gtest/gtest.h>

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

}  // namespace

class CertificateStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_dir = coretest::makeTestFolder("stores");
        ASSERT_FALSE(g_dir.empty());
        for (const char* name : {"a", "b", "c", "d"}) {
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
    // A file that cannot be read ends the listing with the store's error text.
    sh("rm stores/MY/50-notes.txt && chmod 000 stores/MY/30-a.crt");
    if (coretest::runCommand("cat '" + g_dir + "/stores/MY/30-a.crt'").status != 0) {
        try {
            CertificateHashStore(SystemStoreType::fromInt(0)).enumerateCertificates();
            ADD_FAILURE();
        } catch (const WinapiException& e) {
            EXPECT_STREQ(e.what(),
                         "Expected one of Winapi errors: [-2146885628, 18]; actual error code: 13");
        }
    }  // (root reads every file anyway)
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
