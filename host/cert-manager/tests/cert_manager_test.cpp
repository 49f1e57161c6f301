// The trust store over store folders of certtool-made certificates and the built-in roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "builtin-roots.h"
#include "cert-manager-impl.h"
#include "support/gost-key-stub.h"
#include "log/logging.h"
#include "openssl/exception.h"
#include "openssl/util.h"
#include "support/test-folder.h"
#include "win32-exception.h"

namespace fs = std::filesystem;

namespace {

using CertManager = CertManagerTemplate<CertManagerHelper>;

// Tests CertManagerTemplate against store folders built fresh for each test from certificate data
// files and the built-in roots. The TrustStore fixture points TV_CERT_STORE_DIR and
// TV_SYSTEM_CA_DIR at a test folder holding stores/ROOT, stores/CA and system, and collects error
// and warning log records through the event log handler. Each test fills the folders, builds a
// manager (or the FailingParts one), and compares sorted anchor names, plus the built-ins, and
// ordered intermediate names. It also counts records naming a path and reason. Refusals are
// remembered for the whole process, so later tests count records by their own paths.
std::string dataFile(const std::string& name) {
    return std::string(testing_support::certificateDataDir()) + "/" + name;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

openssl::X509Ptr load(const std::string& name) {
    const std::string pem = readText(dataFile(name));
    return readPemCertificate(pem.data(), pem.size());
}

// The first entry of `nid` in the subject, as UTF-8; the same helper reads the organization and
// country. A failed conversion (negative length) gives an empty string.
std::string commonName(X509* certificate, int nid = NID_commonName) {
    X509_NAME* name = X509_get_subject_name(certificate);
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    unsigned char* utf8 = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    std::string text(reinterpret_cast<char*>(utf8), length > 0 ? length : 0);
    OPENSSL_free(utf8);
    return text;
}

// Hex of the serial number as BN_bn2hex writes it, in upper case, to compare with the expected
// strings.
std::string serialHex(X509* certificate) {
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(number);
    std::string text = hex;
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

// Fixed-width "YYYY-MM-DD HH:MM:SS" text: 19 characters and the terminator fit the 32-byte buffer.
std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    ASN1_TIME_to_tm(time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The certificates of a store, as subject common names, sorted.
std::vector<std::string> anchorNames(X509_STORE* store) {
    std::vector<std::string> names;
    // The store's objects may include CRLs; X509_OBJECT_get0_X509 gives null for those, so only
    // certificates are named.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            names.push_back(commonName(certificate));
        }
    }
    // Sorted, because the store's object order is not the order certificates were added; expected
    // lists go through withBuiltins for the same reason.
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps list order, so tests see the reader's order: files by name, so gost-ca.pem's certificate
// comes before gost-int.pem's.
std::vector<std::string> listNames(const CertificateList& list) {
    std::vector<std::string> names;
    for (const auto& certificate : list) {
        names.push_back(commonName(certificate.get()));
    }
    return names;
}

// The subject common names of the three built-in roots, as BuiltinRoots checks them one by one.
const std::vector<std::string> kBuiltinNames = {"Головной удостоверяющий центр",
                                                "Минкомсвязь России", "Минцифры России"};

// Adds the built-in names and sorts, so the result compares equal to anchorNames of a store
// holding `names` and the built-ins.
std::vector<std::string> withBuiltins(std::vector<std::string> names) {
    names.insert(names.end(), kBuiltinNames.begin(), kBuiltinNames.end());
    std::sort(names.begin(), names.end());
    return names;
}

class TrustStore : public ::testing::Test {
protected:
    // The GOST key stub and logging are set up once for the suite; at warning level both warning
    // and error records reach the handler, and nothing lower.
    static void SetUpTestSuite() {
        testing_support::installGostKeyStub();
        initLogging(LogLevel::warning);  // records need the common attributes to be forwarded
    }

    // Each test gets a new folder; the variables are read at every build, so setting
    // TV_SYSTEM_CA_DIR keeps the real system CA folder out of every result.
    void SetUp() override {
        m_folder = testing_support::makeTestFolder("trust-store");
        fs::create_directories(m_folder / "stores" / "ROOT");
        fs::create_directories(m_folder / "stores" / "CA");
        fs::create_directories(m_folder / "system");
        setenv("TV_CERT_STORE_DIR", (m_folder / "stores").c_str(), 1);
        setenv("TV_SYSTEM_CA_DIR", (m_folder / "system").c_str(), 1);
        // The handler appends under m_logMutex, which errors() and warnings() also take before
        // copying.
        setEventLogHandler([this](LogLevel level, int64_t, std::string_view text) {
            const std::lock_guard<std::mutex> lock(m_logMutex);
            if (level == LogLevel::error) {
                m_errors.emplace_back(text);
            } else if (level == LogLevel::warning) {
                m_warnings.emplace_back(text);
            }
        });
    }
    // The handler captures `this`, so it is removed before the fixture goes away; the variables
    // are cleared so no other test reads these folders.
    void TearDown() override {
        setEventLogHandler(nullptr);
        unsetenv("TV_CERT_STORE_DIR");
        unsetenv("TV_SYSTEM_CA_DIR");
    }

    // copy_file with default options throws when the target exists, so each name is put into a
    // store at most once.
    void put(const std::string& store, const std::string& name) {
        fs::copy_file(dataFile(name), m_folder / "stores" / store / name);
    }
    std::vector<std::string> errors() {
        const std::lock_guard<std::mutex> lock(m_logMutex);
        return m_errors;
    }
    std::vector<std::string> warnings() {
        const std::lock_guard<std::mutex> lock(m_logMutex);
        return m_warnings;
    }

    fs::path m_folder;
    std::mutex m_logMutex;
    std::vector<std::string> m_errors;
    std::vector<std::string> m_warnings;
};

// i2d_X509 allocates the buffer itself when given a null pointer; it is freed after the copy.
std::string derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// Files that land in a store folder beside the certificates and hold none that can be used.
std::vector<std::pair<std::string, std::string>> strayFiles() {
    // A P-256 key written as PEM and as DER: a key beside its certificate.
    const openssl::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const openssl::BioPtr pem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long textLength = BIO_get_mem_data(pem.get(), &text);
    unsigned char* keyDer = nullptr;
    const int keyDerLength = i2d_PrivateKey(key.get(), &keyDer);
    const std::string keyDerBytes(reinterpret_cast<char*>(keyDer), keyDerLength);
    OPENSSL_free(keyDer);

    // PEM blocks that claim to be certificates: one not base64, one whose DER is cut short.
    std::string badBase64 = readText(dataFile("gost-int.pem"));
    // Overwrites a character on the second line, inside the base64 body, with '!', which is
    // outside the base64 alphabet.
    badBase64[badBase64.find('\n') + 10] = '!';
    const std::string certDer = derOf(load("gost-int.pem").get());
    const openssl::BioPtr cut(BIO_new(BIO_s_mem()));
    // Valid base64 of the first half of the certificate's DER, under a CERTIFICATE header.
    PEM_write_bio(cut.get(), "CERTIFICATE", "",
                  reinterpret_cast<const unsigned char*>(certDer.data()),
                  static_cast<long>(certDer.size() / 2));
    char* cutText = nullptr;
    const long cutLength = BIO_get_mem_data(cut.get(), &cutText);
    // How decodeCertificateFile treats each: ca.key has "-----BEGIN" but no certificate block, so
    // it reports no PEM certificate block. bad-base64.pem and cut.pem fail as damaged
    // certificates. ca-key.der, notes.txt, cut.der and empty.crt fail as DER.
    return {
        {"ca.key", std::string(text, static_cast<size_t>(textLength))},
        {"ca-key.der", keyDerBytes},
        {"notes.txt", "not a certificate\n"},
        {"bad-base64.pem", badBase64},
        {"cut.pem", std::string(cutText, static_cast<size_t>(cutLength))},
        {"cut.der", certDer.substr(0, certDer.size() / 2)},
        {"empty.crt", ""},
    };
}
// How many log records name `text` followed by `tail`.
std::size_t countNaming(const std::vector<std::string>& records, const std::string& text,
                        const std::string& tail) {
    // Matches `text` and `tail` as one substring, so a path must be directly followed by "
    // skipped: " and the reason.
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(),
        [&](const std::string& record) { return record.find(text + tail) != std::string::npos; }));
}

// Runs `body` in a child process as an ordinary user (root reads every file, so a permission is
// only refused to another user) and returns what it printed; nothing when the child cannot reach
// `folder` as that user (a test folder under a private parent).
std::optional<std::string> runAsOrdinaryUser(const fs::path& folder,
                                             const std::function<std::string()>& body) {
    int pipeEnds[2];
    // The child writes its output into the pipe, and the parent reads it back.
    if (::pipe(pipeEnds) != 0) {
        ADD_FAILURE() << "pipe";
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        // When running as root, supplementary groups go first, then the group, then the user,
        // since a non-root process can no longer change its group; a failure exits with 2.
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(2);
        }
        // Exit code 77 tells the parent the folder is out of reach, which it turns into nothing
        // rather than a failure.
        if (::access(folder.c_str(), R_OK | X_OK) != 0) {
            ::_exit(77);
        }
        // The child never returns into the test runner, whatever happens.
        std::string out;
        int code = 0;
        // An exception becomes printed text and exit code 4, so the parent's status check fails
        // with the message in the output.
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception ") + e.what() + "\n";
            code = 4;
        }
        // _exit avoids running the exit handlers and stream flushes inherited from the test
        // runner; a short write exits with 3.
        const ssize_t written = ::write(pipeEnds[1], out.data(), out.size());
        ::_exit(written == static_cast<ssize_t>(out.size()) ? code : 3);
    }
    ::close(pipeEnds[1]);
    std::string out;
    char chunk[4096];
    // The loop ends at end of file, which comes when the child exits, because the parent closed
    // its own write end first. Reading before waitpid keeps a child with much output from blocking
    // on a full pipe.
    for (ssize_t got; (got = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return std::nullopt;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return out;
}

// Checks each built-in root against its known subject, serial and validity. Each must also pass
// the same anchor test makeTrustStore applies to store files.
TEST(BuiltinRoots, AreTheNationalRootsInOrder) {
    struct Expected {
        const char* commonName;
        const char* organization;
        const char* serial;
        const char* notBefore;
        const char* notAfter;
    };
    // Roots 1, 2 and 4 of the national PKI; root 3 is not built in yet.
    const Expected expected[] = {
        {"Головной удостоверяющий центр", "Минкомсвязь России", "34681E40CB41EF33A9A0B7C876929A29",
         "2012-07-20 12:31:14", "2027-07-17 12:31:14"},
        {"Минкомсвязь России", "Минкомсвязь России", "4E6D478B26F27D657F768E025CE3D393",
         "2018-07-06 12:18:06", "2036-07-01 12:18:06"},
        {"Минцифры России", "Минцифры России", "951FA3477C61043AADFA858627823442",
         "2022-01-08 13:32:39", "2040-01-08 13:32:39"},
    };
    // This test has no fixture, so it installs the key stub itself.
    testing_support::installGostKeyStub();
    size_t count = 0;
    const BuiltinRoot* roots = builtinRoots(&count);
    ASSERT_EQ(count, std::size(expected));
    for (size_t i = 0; i < count; ++i) {
        const std::string text(roots[i].pem, roots[i].length);
        // The embedded PEM text starts and ends with a line break.
        EXPECT_EQ(text.front(), '\n');
        EXPECT_EQ(text.back(), '\n');
        const openssl::X509Ptr root = readPemCertificate(roots[i].pem, roots[i].length);
        EXPECT_EQ(commonName(root.get()), expected[i].commonName) << i;
        EXPECT_EQ(commonName(root.get(), NID_organizationName), expected[i].organization) << i;
        EXPECT_EQ(commonName(root.get(), NID_countryName), "RU") << i;
        EXPECT_EQ(serialHex(root.get()), expected[i].serial) << i;
        EXPECT_EQ(timeText(X509_get0_notBefore(root.get())), expected[i].notBefore) << i;
        EXPECT_EQ(timeText(X509_get0_notAfter(root.get())), expected[i].notAfter) << i;
        EXPECT_TRUE(isGostKey(root.get()) && isCa(root.get()) && isSelfSigned(root.get())) << i;
    }
}

// Empty folders still give the three built-in roots, no intermediates and no error records.
TEST_F(TrustStore, EmptyStoresGiveExactlyTheBuiltinRoots) {
    const CertManager manager;
    EXPECT_EQ(anchorNames(manager.store()), withBuiltins({}));
    EXPECT_TRUE(manager.intermediates()->empty());
    EXPECT_TRUE(errors().empty());
}

// Of these five files only one certificate is in the expected list. The one whose key does not
// decode makes the anchor test throw, and keep() logs and drops it.
TEST_F(TrustStore, AnchorsAreSelfSignedGostAuthorities) {
    for (const char* name :
         {"gost-ca.pem", "gost-int.pem", "gost-self-ee.pem", "rsa-ca.pem", "gost-bad-key.pem"}) {
        put("ROOT", name);
    }
    // A bundle of two PEM certificates, a DER file, and a built-in root that is also in the store.
    std::ofstream(m_folder / "stores" / "ROOT" / "bundle.crt")
        << readText(dataFile("gost512-ca.pem")) << readText(dataFile("rsa-ee.pem"));
    const openssl::X509Ptr gost01 = load("gost01-ca.pem");
    {
        // Written without a PEM header, so decodeCertificateFile takes the d2i_X509 path.
        unsigned char* der = nullptr;
        const int length = i2d_X509(gost01.get(), &der);
        std::ofstream(m_folder / "stores" / "ROOT" / "gost01.der", std::ios::binary)
            .write(reinterpret_cast<char*>(der), length);
        OPENSSL_free(der);
    }
    size_t count = 0;
    const BuiltinRoot* roots = builtinRoots(&count);
    // A built-in root also placed in ROOT; the expected list holds its name once.
    std::ofstream(m_folder / "stores" / "ROOT" / "national.pem") << roots[1].pem;

    const CertManager manager;
    EXPECT_EQ(
        anchorNames(manager.store()),
        withBuiltins({"TV Test GOST Root", "TV Test GOST-512 Root", "TV Test GOST-2001 Root"}));
    // The certificate whose key does not decode is logged and skipped; the rest is built.
    const std::vector<std::string> logged = errors();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("decode error"), std::string::npos) << logged[0];
}

TEST_F(TrustStore, SystemCaFolderAddsAnchorsReadOnce) {
    fs::copy_file(dataFile("gost01-ca.pem"), m_folder / "system" / "gost01-ca.pem");
    // A hash link to the same file: canonical paths match, so the certificate is read once, giving
    // a size of 1.
    fs::create_symlink("gost01-ca.pem", m_folder / "system" / "5a3b2c1d.0");
    fs::create_symlink("missing.pem", m_folder / "system" / "dangling.0");
    fs::create_directories(m_folder / "system" / "java");
    EXPECT_EQ(readSystemStore("ROOT").size(), 1u);
    // The system folder joins only "ROOT", so "CA" stays empty.
    EXPECT_TRUE(readSystemStore("CA").empty());
    const CertManager manager;
    EXPECT_EQ(anchorNames(manager.store()), withBuiltins({"TV Test GOST-2001 Root"}));
}

TEST_F(TrustStore, IntermediatesAreGostAuthorities) {
    for (const char* name :
         {"gost-int.pem", "gost-ca.pem", "rsa-ca.pem", "gost-ee.pem", "gost-bad-key.pem"}) {
        put("CA", name);
    }
    const CertManager manager;
    EXPECT_EQ(listNames(*manager.intermediates()),
              (std::vector<std::string>{"TV Test GOST Root", "TV Test GOST Intermediate"}));
    EXPECT_EQ(anchorNames(manager.store()), withBuiltins({}));
    EXPECT_EQ(errors().size(), 1u);
}

TEST_F(TrustStore, FilesWithoutUsableCertificatesAreSkippedAndNamed) {
    put("ROOT", "gost-ca.pem");
    put("CA", "gost-int.pem");
    // Built before the second certificates and the stray files are added, so only update() can
    // show them.
    CertManager manager;
    put("ROOT", "gost01-ca.pem");
    put("CA", "gost-ca.pem");
    const auto strays = strayFiles();
    for (const auto& [name, bytes] : strays) {
        for (const char* store : {"ROOT", "CA"}) {
            std::ofstream(m_folder / "stores" / store / name, std::ios::binary) << bytes;
        }
    }
    // At run time as at start-up: the certificates beside the stray files are taken.
    manager.update();
    EXPECT_EQ(anchorNames(manager.store()),
              withBuiltins({"TV Test GOST Root", "TV Test GOST-2001 Root"}));
    EXPECT_EQ(listNames(*manager.intermediates()),
              (std::vector<std::string>{"TV Test GOST Root", "TV Test GOST Intermediate"}));
    const CertManager fresh;
    EXPECT_EQ(anchorNames(fresh.store()), anchorNames(manager.store()));
    EXPECT_EQ(listNames(*fresh.intermediates()), listNames(*manager.intermediates()));

    // Each stray file is logged by its path, once, however many builds read it, and nothing
    // else is.
    const std::vector<std::string> logged = errors();
    // Three builds read every stray file (construction, update, fresh), but firstRefusal lets each
    // path log once: two stores times seven files.
    EXPECT_EQ(logged.size(), 2 * strays.size());
    for (const auto& [name, bytes] : strays) {
        for (const char* store : {"ROOT", "CA"}) {
            const std::string path = (m_folder / "stores" / store / name).string();
            EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                                    [&](const std::string& text) {
                                        return text.find(path + " skipped: ") != std::string::npos;
                                    }),
                      1)
                << path;
        }
    }
}

// Whatever stands where a store folder belongs and cannot be opened as one is passed over and
// named, as a stray file inside it is; the other stores are built.
TEST_F(TrustStore, StoreFolderThatCannotBeOpenedIsSkippedAndNamed) {
    put("CA", "gost-int.pem");
    struct Case {
        const char* what;
        std::function<void(const fs::path& folder)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a file", [](const fs::path& folder) { std::ofstream(folder) << "a file\n"; },
         "not a folder"},
        {"a link to itself",
         [](const fs::path& folder) { fs::create_symlink(folder.filename(), folder); },
         "a symbolic link loop"},
        {"a link to an over-long name",
         [](const fs::path& folder) { fs::create_symlink(std::string(300, 'n'), folder); },
         "File name too long"},
    };
    for (const Case& c : cases) {
        for (const char* store : {"ROOT", "CA"}) {
            SCOPED_TRACE(std::string(c.what) + " as " + store);
            const fs::path folder = m_folder / "stores" / store;
            fs::rename(folder, m_folder / "aside");
            c.make(folder);
            const std::size_t before = errors().size();
            std::optional<CertManager> manager;
            ASSERT_NO_THROW(manager.emplace());
            EXPECT_EQ(anchorNames(manager->store()), withBuiltins({}));
            // Replacing CA loses gost-int.pem; replacing ROOT leaves it as the one intermediate.
            EXPECT_EQ(manager->intermediates()->size(), std::string(store) == "CA" ? 0u : 1u);
            const std::vector<std::string> logged = errors();
            // Refusals are keyed by path and reason, so the same folder path logs again in each
            // case because its reason differs.
            EXPECT_EQ(logged.size(), before + 1);
            EXPECT_EQ(countNaming(logged, folder.string(), " skipped: " + c.reason), 1u);
            // Removes the file or link itself, never a link's target, before the real folder is
            // renamed back.
            fs::remove(folder);
            fs::rename(m_folder / "aside", folder);
        }
    }
}

// A file far larger than a certificate file is refused unread; each refused file is logged once,
// however often the stores are read again.
TEST_F(TrustStore, LargeFilesAreRefusedAndEachRefusalLoggedOnce) {
    put("ROOT", "gost-ca.pem");
    const fs::path large = m_folder / "stores" / "CA" / "large.pem";
    fs::copy_file(dataFile("gost-int.pem"), large);
    // 100 MiB is above the 4 MiB limit, so the file is refused by size, and the certificate at its
    // start is never seen.
    fs::resize_file(large, 100 * 1024 * 1024);  // a certificate, then zeros (a sparse file)
    const std::vector<fs::path> junk = {m_folder / "stores" / "CA" / "junk-1.txt",
                                        m_folder / "stores" / "ROOT" / "junk-2.txt",
                                        m_folder / "system" / "junk-3.txt"};
    for (const fs::path& file : junk) {
        std::ofstream(file) << "not a certificate\n";
    }
    CertManager manager;
    manager.update();
    manager.update();
    const CertManager fresh;
    EXPECT_TRUE(fresh.intermediates()->empty());
    EXPECT_EQ(anchorNames(fresh.store()), withBuiltins({"TV Test GOST Root"}));
    const std::vector<std::string> logged = errors();
    // Four builds read every file, yet each refusal logs once: three junk files and the large
    // file.
    EXPECT_EQ(logged.size(), junk.size() + 1);
    EXPECT_EQ(countNaming(logged, large.string(), " skipped: larger than"), 1u);
    for (const fs::path& file : junk) {
        EXPECT_EQ(countNaming(logged, file.string(), " skipped: holds no certificate"), 1u);
    }
}

// The trust store's parts as tvlink builds them, or a failure of either when asked.
struct FailingParts {
    // Static flags, shared by every manager of this type; the test below sets each and clears it
    // before it ends.
    static inline bool store = false;
    static inline bool intermediates = false;
    static openssl::X509StorePtr makeTrustStore() {
        if (store) {
            throw Win32Exception(__FILE__, __LINE__, EIO);
        }
        return ::makeTrustStore();
    }
    static CertificateList readIntermediateCerts() {
        if (intermediates) {
            throw Win32Exception(__FILE__, __LINE__, EIO);
        }
        return ::readIntermediateCerts();
    }
};

TEST_F(TrustStore, UpdateInstallsWhatItCouldBuildAndLogsTheRest) {
    put("CA", "gost-int.pem");
    CertManagerTemplate<FailingParts> manager;
    // Kept to compare pointer identity after failed updates.
    const X509_STORE* firstStore = manager.store();
    const CertManager::Intermediates firstList = manager.intermediates();

    // The store cannot be built: nothing changes, the failure is logged.
    put("ROOT", "gost-ca.pem");
    put("CA", "gost-ca.pem");
    FailingParts::store = true;
    // makeTrustStore throws before anything is assigned, so store and intermediates both stay as
    // they were.
    manager.update();
    EXPECT_EQ(manager.store(), firstStore);
    EXPECT_EQ(manager.intermediates(), firstList);
    EXPECT_EQ(errors().size(), 1u);

    // The store built, the intermediates not: the new store with the old intermediates.
    FailingParts::store = false;
    FailingParts::intermediates = true;
    // update() assigns the new store before reading intermediates, so that read's failure leaves
    // the new store with the old list.
    manager.update();
    EXPECT_EQ(anchorNames(manager.store()), withBuiltins({"TV Test GOST Root"}));
    EXPECT_EQ(manager.intermediates(), firstList);
    EXPECT_EQ(errors().size(), 2u);

    // Both built: both replaced; a list still held elsewhere stays whole.
    FailingParts::intermediates = false;
    manager.update();
    EXPECT_EQ(listNames(*manager.intermediates()),
              (std::vector<std::string>{"TV Test GOST Root", "TV Test GOST Intermediate"}));
    // firstList still owns the old list, so swapping the manager's pointer leaves it intact with
    // its single intermediate.
    EXPECT_EQ(listNames(*firstList), (std::vector<std::string>{"TV Test GOST Intermediate"}));
    EXPECT_EQ(errors().size(), 2u);
}

// Files and folders the user's permissions keep closed are passed over and named, at start-up and
// at each update, as stray files are; the rest of each store is built.
TEST_F(TrustStore, UnreadableFilesAndFoldersAreSkippedAndNamed) {
    put("CA", "gost-int.pem");
    fs::copy_file(dataFile("gost01-ca.pem"), m_folder / "system" / "gost01-ca.pem");
    fs::copy_file(dataFile("gost-ca.pem"), m_folder / "stores" / "CA" / "locked.pem");
    fs::copy_file(dataFile("gost-ca.pem"), m_folder / "system" / "locked.pem");
    put("ROOT", "gost512-ca.pem");
    // No permissions even for the owner, so these refuse an ordinary user; a root process would
    // still read them, hence the child.
    fs::permissions(m_folder / "stores" / "CA" / "locked.pem", fs::perms::none);
    fs::permissions(m_folder / "system" / "locked.pem", fs::perms::none);
    fs::permissions(m_folder / "stores" / "ROOT", fs::perms::none);
    // Opens the parent folders to other users so the child can reach the stores.
    for (const fs::path& open :
         {m_folder, m_folder / "stores", m_folder / "stores" / "CA", m_folder / "system"}) {
        fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    const std::optional<std::string> out = runAsOrdinaryUser(m_folder, [this] {
        std::string text;
        // errors() here reads the child's own copy of the fixture after fork, holding only records
        // logged in the child.
        CertManager manager;
        manager.update();
        for (const auto& name : anchorNames(manager.store())) {
            text += "anchor " + name + "\n";
        }
        for (const auto& name : listNames(*manager.intermediates())) {
            text += "intermediate " + name + "\n";
        }
        for (const auto& record : errors()) {
            text += "error " + record + "\n";
        }
        return text;
    });
    // Restores the owner's access to ROOT so the folder can be listed and removed again.
    fs::permissions(m_folder / "stores" / "ROOT", fs::perms::owner_all);
    if (!out) {
        GTEST_SKIP() << "an ordinary user cannot reach " << m_folder;
    }
    std::vector<std::string> anchors, intermediates, logged;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const auto space = line.find(' ');
        // The first word names the kind; the rest of the line is the name or record.
        const std::string kind = line.substr(0, space), rest = line.substr(space + 1);
        (kind == "anchor"         ? anchors
         : kind == "intermediate" ? intermediates
                                  : logged)
            .push_back(rest);
    }
    EXPECT_EQ(anchors, withBuiltins({"TV Test GOST-2001 Root"})) << *out;
    EXPECT_EQ(intermediates, std::vector<std::string>{"TV Test GOST Intermediate"}) << *out;
    // Once, though read at start-up and again at the update; nothing else is logged.
    EXPECT_EQ(logged.size(), 3u) << *out;
    for (const fs::path& file :
         {m_folder / "stores" / "CA" / "locked.pem", m_folder / "system" / "locked.pem"}) {
        EXPECT_EQ(
            countNaming(logged, file.string(), " skipped: cannot be read (Permission denied)"), 1u)
            << *out;
    }
    EXPECT_EQ(
        countNaming(logged, (m_folder / "stores" / "ROOT").string(), " skipped: Permission denied"),
        1u)
        << *out;
}

// Entries that are no files are passed over with a word, and a FIFO is never opened (a read
// would wait for a writer for ever).
TEST_F(TrustStore, EntriesThatAreNoFilesAreSkippedAndNamed) {
    const fs::path system = m_folder / "system";
    fs::copy_file(dataFile("gost01-ca.pem"), system / "gost01-ca.pem");
    fs::create_directories(system / "java");
    fs::create_symlink("missing.pem", system / "dangling.0");
    fs::create_symlink("loop-b", system / "loop-a");
    fs::create_symlink("loop-a", system / "loop-b");
    // A FIFO in CA: notAFile refuses it from its status, so it is never opened and the build does
    // not wait on it.
    ASSERT_EQ(::mkfifo((m_folder / "stores" / "CA" / "pipe.pem").c_str(), 0600), 0);
    put("CA", "gost-int.pem");

    const CertManager manager;
    EXPECT_EQ(anchorNames(manager.store()), withBuiltins({"TV Test GOST-2001 Root"}));
    EXPECT_EQ(listNames(*manager.intermediates()),
              std::vector<std::string>{"TV Test GOST Intermediate"});
    EXPECT_TRUE(errors().empty());
    const std::vector<std::string> logged = warnings();
    // All five refusals are warnings: entries that are no files are not errors.
    EXPECT_EQ(logged.size(), 5u);
    struct Entry {
        fs::path path;
        std::string reason;
    };
    for (const Entry& entry :
         {Entry{system / "java", "a folder"}, Entry{system / "dangling.0", "a dangling link"},
          Entry{system / "loop-a", "a symbolic link loop"},
          Entry{system / "loop-b", "a symbolic link loop"},
          Entry{m_folder / "stores" / "CA" / "pipe.pem", "a FIFO"}}) {
        EXPECT_EQ(countNaming(logged, entry.path.string(), " skipped: " + entry.reason), 1u)
            << entry.path;
    }
}

// Names that hold a line break, a terminal's escape, a C1 control (as UTF-8 or a raw byte), a line
// separator, bytes that are not UTF-8 or a backslash are logged with those bytes as \xNN: a name
// can neither end its record and forge the next nor move the cursor.
TEST_F(TrustStore, NamesAreLoggedWithTheirControlCharactersEscaped) {
    const fs::path ca = m_folder / "stores" / "CA";
    const std::string forged = "\n[2026-01-01 00:00:00.000000][error]: forged";
    // A file name containing a line break followed by text shaped like a log record.
    std::ofstream(ca / ("a.pem" + forged)) << "not a certificate\n";
    std::ofstream(ca / "c\xc2\x85.pem") << "not a certificate\n";  // NEL, U+0085
    std::ofstream(ca / "d\x9b[31m\xe2\x80\xa8\xff.pem") << "not a certificate\n";
    // A folder name with an escape sequence and a backslash, logged as a warning; the three files
    // above log errors.
    fs::create_directories(ca / "b\x1b[2J\\folder");

    const CertManager manager;
    std::vector<std::string> logged = errors();
    const std::vector<std::string> told = warnings();
    logged.insert(logged.end(), told.begin(), told.end());
    EXPECT_EQ(logged.size(), 4u);
    // Only the line break is escaped as \x0a; the rest of the name appears as written.
    const std::string shown = (ca / "a.pem").string() + "\\x0a" + forged.substr(1);
    EXPECT_EQ(countNaming(logged, shown, " skipped: "), 1u);
    EXPECT_EQ(countNaming(logged, (ca / "c").string(), "\\xc2\\x85.pem skipped: "), 1u);
    EXPECT_EQ(
        countNaming(logged, (ca / "d").string(), "\\x9b[31m\\xe2\\x80\\xa8\\xff.pem skipped: "),
        1u);
    EXPECT_EQ(countNaming(logged, (ca / "b").string(), "\\x1b[2J\\x5cfolder skipped: a folder"),
              1u);
    // No record contains a raw line break, escape byte, NEL, 0x9b or 0xff.
    for (const std::string& record : logged) {
        EXPECT_EQ(record.find_first_of("\n\x1b"), std::string::npos) << record;
        EXPECT_EQ(record.find("\xc2\x85"), std::string::npos) << record;
        EXPECT_EQ(record.find_first_of("\x9b\xff"), std::string::npos) << record;
    }
}

}  // namespace
