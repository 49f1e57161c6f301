// The careful file reads and writes: what each shape at a path gives a reader (links followed or
// not), a file past the bound left unread, what a write may replace and what stays as it was,
// modes, temporary names and their clean-up, a write cut short by the file-size limit; which
// names are one file, and a command's output refused on the files the command uses and gone when
// a signal ends the command. A FIFO anywhere blocks nothing (a reader that waited on one would
// hang until ctest's timeout).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "tv/command_output.h"
#include "tv/private_key_files.h"
#include "tv/safe_files.h"
#include "tv/secure_bytes.h"

namespace {

using tv::files::Existing;
using tv::files::FileError;
using tv::files::Links;
using Problem = FileError::Problem;

class SafeFilesTest : public testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TV_TEST_TMP");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/safe-files.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_outside = m_dir + "/outside";
        write(m_outside, "outside");
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }
    static void write(const std::string& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string text(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The names in the folder, the outside file's among them.
    std::set<std::string> names() const {
        std::set<std::string> found;
        DIR* listing = ::opendir(m_dir.c_str());
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                found.insert(name);
            }
        }
        ::closedir(listing);
        return found;
    }
    static mode_t typeOf(const std::string& file) {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 ? (info.st_mode & S_IFMT) : 0;
    }
    static mode_t permissionsOf(const std::string& file) {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    // Puts a shape at the path: "file", "link" (to the outside file), "dangling link",
    // "folder", "full folder", "fifo", "socket", "device link" (to /dev/zero), or nothing.
    void make(const std::string& file, const std::string& shape) {
        if (shape == "file" || shape == "read-only file") {
            write(file, "old");
            ::chmod(file.c_str(), shape == "file" ? 0640 : 0444);
        } else if (shape == "link") {
            ASSERT_EQ(::symlink(m_outside.c_str(), file.c_str()), 0);
        } else if (shape == "dangling link") {
            ASSERT_EQ(::symlink((m_dir + "/nowhere").c_str(), file.c_str()), 0);
        } else if (shape == "folder" || shape == "full folder") {
            ASSERT_EQ(::mkdir(file.c_str(), 0700), 0);
            if (shape == "full folder") {
                write(file + "/kept", "kept");
            }
        } else if (shape == "fifo") {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (shape == "socket") {
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(file.size(), sizeof address.sun_path);
            std::strcpy(address.sun_path, file.c_str());
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ::close(listener);
        } else if (shape == "device link") {
            ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
        }
    }

    std::string m_dir;
    std::string m_outside;
};

// "ok:<content>" or the problem and errno of the failure.
std::string readOutcome(const std::string& file, size_t limit, Links links) {
    try {
        return "ok:" + tv::files::readFile(file, limit, links);
    } catch (const FileError& e) {
        EXPECT_EQ(e.path(), file);
        EXPECT_EQ(std::string(e.what()).rfind(file + ": ", 0), 0u) << e.what();
        switch (e.problem()) {
            case Problem::missing:
                return "missing";
            case Problem::notRegular:
                return std::string("not regular:") + std::strerror(e.error());
            case Problem::tooLarge:
                return "too large";
            case Problem::exists:
                return "exists";
            case Problem::system:
                return std::string("system:") + std::strerror(e.error());
        }
    }
    return "?";
}

TEST_F(SafeFilesTest, ReadsOnlyRegularFilesWithinTheBound) {
    const std::string loop = std::strerror(ELOOP);
    const std::string folder = std::strerror(EISDIR);
    const std::string other = std::strerror(EINVAL);
    const struct {
        const char* shape;
        Links links;
        const char* expected;
    } rows[] = {
        {"file", Links::refuse, "ok:old"},
        {"", Links::refuse, "missing"},
        {"", Links::follow, "missing"},
        {"link", Links::refuse, "not regular:"},
        {"link", Links::follow, "ok:outside"},
        {"dangling link", Links::refuse, "not regular:"},
        {"dangling link", Links::follow, "missing"},
        {"folder", Links::refuse, "not regular:"},
        {"folder", Links::follow, "not regular:"},
        {"fifo", Links::refuse, "not regular:"},
        {"fifo", Links::follow, "not regular:"},
        {"socket", Links::follow, "not regular:"},
        {"device link", Links::refuse, "not regular:"},
        {"device link", Links::follow, "not regular:"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.shape) + (row.links == Links::follow ? " followed" : ""));
        const std::string file = path("r" + std::to_string(n++));
        make(file, row.shape);
        std::string expected = row.expected;
        if (expected == "not regular:") {
            const std::string shape = row.shape;
            expected += shape == "folder" ? folder
                        : (shape == "link" || shape == "dangling link" ||
                           (shape == "device link" && row.links == Links::refuse))
                            ? loop
                            : other;
        }
        EXPECT_EQ(readOutcome(file, 100, row.links), expected);
    }
    EXPECT_EQ(text(m_outside), "outside");
}

// An open that fails on a regular file, or on a followed link to one, names the system's cause
// (here the process's descriptor limit), not the link.
TEST_F(SafeFilesTest, AnOpenThatFailsNamesItsCause) {
    const std::string file = path("regular");
    make(file, "file");
    const std::string link = path("link");
    make(link, "link");
    const struct {
        std::string path;
        Links links;
    } rows[] = {{file, Links::refuse}, {file, Links::follow}, {link, Links::follow}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path + (row.links == Links::follow ? " followed" : ""));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            const rlim_t soft = limit.rlim_cur;
            limit.rlim_cur = 0;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            try {
                tv::files::readFile(row.path, 100, row.links);
            } catch (const FileError& e) {
                // Descriptors back first: the sanitizers' checks of the member calls need a pipe.
                limit.rlim_cur = soft;
                ::setrlimit(RLIMIT_NOFILE, &limit);
                _exit(e.problem() == Problem::system && e.error() == EMFILE ? 3 : 4);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
}

TEST_F(SafeFilesTest, TheBoundCountsEveryByte) {
    const std::string file = path("sized");
    const struct {
        size_t size;
        size_t limit;
        bool fits;
    } rows[] = {{0, 0, true},           {1, 0, false},          {10, 10, true},
                {11, 10, false},        {4096, 4096, true},     {4097, 4096, false},
                {100000, 99999, false}, {100000, 1000000, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes, bound " + std::to_string(row.limit));
        const std::string content(row.size, 'x');
        write(file, content);
        EXPECT_EQ(readOutcome(file, row.limit, Links::refuse),
                  row.fits ? "ok:" + content : "too large");
        // The first bytes up to the bound, for a reader of a first line.
        const tv::files::Descriptor opened = tv::files::openForReading(file);
        tv::SecureBytes prefix;
        EXPECT_EQ(tv::files::readUpTo(opened, file, row.limit, prefix), row.fits);
        EXPECT_EQ(prefix.size(), std::min(row.size, row.limit));
    }
}

// A write never goes through a link or into a folder, FIFO or device; what it may replace
// depends on whose name the target is; what it may not stays as it was.
TEST_F(SafeFilesTest, WritesReplaceOnlyWhatTheyMay) {
    const struct {
        const char* shape;
        tv::files::WriteOptions options;
        const char* expected;  // "written" or the refusal
    } rows[] = {
        {"", tv::files::privateFile(), "written"},
        {"file", tv::files::privateFile(), "written"},
        {"link", tv::files::privateFile(), "written"},
        {"dangling link", tv::files::privateFile(), "written"},
        {"fifo", tv::files::privateFile(), "written"},
        {"socket", tv::files::privateFile(), "written"},
        {"folder", tv::files::privateFile(), "is a folder"},
        {"full folder", tv::files::privateFile(), "is a folder"},
        {"", tv::files::userFile(), "written"},
        {"file", tv::files::userFile(), "written"},
        {"read-only file", tv::files::userFile(),
         "is write-protected; make it writable or remove "
         "it to replace it"},
        {"read-only file", tv::files::privateFile(), "written"},
        {"link", tv::files::userFile(), "is a symbolic link"},
        {"dangling link", tv::files::userFile(), "is a symbolic link"},
        {"fifo", tv::files::userFile(), "is a FIFO"},
        {"socket", tv::files::userFile(), "is a socket"},
        {"device link", tv::files::userFile(), "is a symbolic link"},
        {"folder", tv::files::userFile(), "is a folder"},
        {"", tv::files::newUserFile(0600), "written"},
        {"file", tv::files::newUserFile(0600), "exists already"},
        {"link", tv::files::newUserFile(0600), "exists already"},
        {"dangling link", tv::files::newUserFile(0600), "exists already"},
        {"fifo", tv::files::newUserFile(0600), "exists already"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.shape) + " " + std::to_string(n));
        const std::string file = path("w" + std::to_string(n++));
        make(file, row.shape);
        const std::set<std::string> before = names();
        const mode_t typeBefore = typeOf(file);
        std::string outcome = "written";
        try {
            tv::files::replaceFile(file, std::string("new"), row.options);
        } catch (const FileError& e) {
            outcome = std::string(e.what()).substr(file.size() + 2);
            outcome = outcome.substr(0, outcome.find(", not"));
        }
        EXPECT_EQ(outcome, row.expected);
        std::set<std::string> after = before;
        if (outcome == "written") {
            after.insert(file.substr(m_dir.size() + 1));
        }
        EXPECT_EQ(names(), after);  // no temporary file left either
        if (outcome == "written") {
            EXPECT_EQ(typeOf(file), static_cast<mode_t>(S_IFREG));
            EXPECT_EQ(text(file), "new");
        } else {
            EXPECT_EQ(typeOf(file), typeBefore);
            if (std::string(row.shape).find("file") != std::string::npos) {
                EXPECT_EQ(text(file), "old");
            }
        }
        EXPECT_EQ(text(m_outside), "outside");
        EXPECT_EQ(typeOf(m_dir + "/nowhere"), 0u);
    }
}

TEST_F(SafeFilesTest, ModesOfNewAndReplacedFiles) {
    const mode_t umask = ::umask(022);
    const struct {
        const char* shape;
        tv::files::WriteOptions options;
        mode_t expected;
    } rows[] = {
        {"", tv::files::privateFile(), 0600},     {"file", tv::files::privateFile(), 0600},
        {"", tv::files::userFile(), 0644},        {"file", tv::files::userFile(), 0640},
        {"", tv::files::userFile(0600), 0600},    {"", tv::files::newUserFile(0600), 0600},
        {"", tv::files::newUserFile(0644), 0644},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string file = path("m" + std::to_string(n++));
        make(file, row.shape);
        tv::files::replaceFile(file, std::string("x"), row.options);
        EXPECT_EQ(permissionsOf(file), row.expected) << row.shape << " " << n;
    }
    ::umask(0);
    const std::string file = path("private");
    tv::files::replaceFile(file, std::string("x"), tv::files::privateFile());
    EXPECT_EQ(permissionsOf(file), 0600u);
    ::umask(umask);
}

// The temporary file lies beside the target under a name nobody can guess, made by this write
// alone; without a commit it goes and the target keeps what it had.
TEST_F(SafeFilesTest, TemporaryFilesAreNewUnguessableAndGoWithoutACommit) {
    const std::string file = path("target");
    make(file, "file");
    std::set<std::string> temporaries;
    {
        tv::files::ReplacingFile first(file, tv::files::privateFile());
        tv::files::ReplacingFile second(file, tv::files::privateFile());
        for (const tv::files::ReplacingFile* writer : {&first, &second}) {
            const std::string& name = writer->temporaryPath();
            EXPECT_EQ(name.rfind(file + ".tmp-", 0), 0u) << name;
            EXPECT_EQ(name.size(), file.size() + 5 + tv::files::kTemporarySuffixLength);
            EXPECT_EQ(typeOf(name), static_cast<mode_t>(S_IFREG));
            EXPECT_EQ(permissionsOf(name), 0600u);
            temporaries.insert(name);
        }
        first.write("abc", 3);
        EXPECT_EQ(text(file), "old");
    }
    EXPECT_EQ(temporaries.size(), 2u);
    EXPECT_EQ(names(), (std::set<std::string>{"outside", "target"}));
    EXPECT_EQ(text(file), "old");
}

TEST_F(SafeFilesTest, AWriteCutShortLeavesTheOldContentAndNoTemporary) {
    const std::string file = path("limited");
    make(file, "file");
    for (const bool ignoreSignal : {true, false}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignoreSignal) {
                ::signal(SIGXFSZ, SIG_IGN);
            }
            const rlimit limit = {100, 100};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            try {
                tv::files::replaceFile(file, std::string(1000, 'n'), tv::files::privateFile());
            } catch (const FileError& e) {
                _exit(e.error() == EFBIG ? 3 : 4);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (ignoreSignal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
            // The failed writer removed its own temporary file.
            EXPECT_EQ(names(), (std::set<std::string>{"outside", "limited"}));
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
            EXPECT_EQ(names().size(), 3u);  // the killed writer's temporary file
        }
        EXPECT_EQ(text(file), "old");
    }
    // The killed writer's leftover goes when a writer that keeps others away cleans up.
    tv::files::removeLeftTemporaries(file);
    EXPECT_EQ(names(), (std::set<std::string>{"outside", "limited"}));
}

TEST_F(SafeFilesTest, OnlyTheTargetsOwnLeftoversAreRemoved) {
    const std::string hex(tv::files::kTemporarySuffixLength, 'a');
    for (const std::string& name :
         {"t.tmp-" + hex, std::string("t.tmp"), std::string("t.tmp-short"), "t.key.tmp-" + hex,
          "other.tmp-" + hex, "t.tmp-" + std::string(tv::files::kTemporarySuffixLength, 'z')}) {
        write(path(name), "x");
    }
    tv::files::removeLeftTemporaries(path("t"));
    EXPECT_EQ(names(), (std::set<std::string>{
                           "outside", "t.tmp-short", "t.key.tmp-" + hex, "other.tmp-" + hex,
                           "t.tmp-" + std::string(tv::files::kTemporarySuffixLength, 'z')}));
}

TEST_F(SafeFilesTest, AppendsOnlyToARegularFile) {
    const struct {
        const char* shape;
        bool opens;
    } rows[] = {{"", true},      {"file", true},   {"link", false}, {"dangling link", false},
                {"fifo", false}, {"folder", false}};
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        const std::string file = path("a" + std::to_string(n++));
        make(file, row.shape);
        bool opened = false;
        try {
            const tv::files::Descriptor log = tv::files::openForAppending(file, 0600);
            ASSERT_EQ(::write(log.get(), "line\n", 5), 5);
            opened = true;
        } catch (const FileError& e) {
            EXPECT_EQ(e.problem(), Problem::notRegular) << e.what();
        }
        EXPECT_EQ(opened, row.opens);
        if (opened) {
            EXPECT_EQ(text(file), std::string(row.shape) == "file" ? "oldline\n" : "line\n");
        }
    }
    EXPECT_EQ(text(m_outside), "outside");
    EXPECT_EQ(typeOf(m_dir + "/nowhere"), 0u);
}

// A regular file whose size is past the bound is refused by its size: not a byte of it is read
// (no read shows on the file), however large it says it is.
TEST_F(SafeFilesTest, AFilePastTheBoundIsRefusedUnread) {
    const std::string file = path("giant");
    for (const off_t size : {off_t(4097), off_t(1) << 32}) {
        SCOPED_TRACE(size);
        write(file, "");
        ASSERT_EQ(::truncate(file.c_str(), size), 0);
        const tv::files::Descriptor watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        ASSERT_GE(watch.get(), 0);
        ASSERT_GE(::inotify_add_watch(watch.get(), file.c_str(), IN_ACCESS), 0);
        EXPECT_EQ(readOutcome(file, 4096, Links::refuse), "too large");
        char events[4096];
        EXPECT_EQ(::read(watch.get(), events, sizeof events), -1) << "the file was read";
    }
}

// Which names are one file: links followed, hard links, two spellings of one new name, an open
// file and its name; no two other files, and nothing that is no regular file.
TEST_F(SafeFilesTest, OneFileUnderTwoNamesIsOneFile) {
    using tv::files::FileIdentity;
    make(path("file"), "file");
    ASSERT_EQ(::link(path("file").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(::symlink(path("file").c_str(), path("soft").c_str()), 0);
    make(path("other"), "file");
    make(path("fifo"), "fifo");
    make(path("folder"), "folder");
    const tv::files::Descriptor opened = tv::files::openForReading(path("file"));
    const tv::files::Descriptor fifoEnd(::open(path("fifo").c_str(), O_RDWR | O_CLOEXEC));
    const struct {
        FileIdentity one;
        FileIdentity other;
        bool same;
    } rows[] = {
        {path("file"), path("file"), true},
        {path("file"), path("hard"), true},
        {path("file"), path("soft"), true},
        {path("file"), m_dir + "/./file", true},
        {path("new"), m_dir + "/folder/../new", true},
        {FileIdentity::ofDescriptor(opened.get()), path("hard"), true},
        {path("file"), path("other"), false},
        {path("new"), path("newer"), false},
        {path("new"), path("folder/new"), false},
        {path("fifo"), path("fifo"), false},
        {FileIdentity::ofDescriptor(fifoEnd.get()), path("fifo"), false},
        {path("folder"), path("folder"), false},
        {path("missing/new"), path("missing/new"), false},
        {path("file"), FileIdentity::ofDescriptor(-1), false},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(n++);
        EXPECT_EQ(tv::files::isSameFile(row.one, row.other), row.same);
        EXPECT_EQ(tv::files::isSameFile(row.other, row.one), row.same);
    }
}

// A command's output that is one of the files the command uses is refused before anything is
// made, and names both.
TEST_F(SafeFilesTest, ACommandOutputIsNoneOfTheFilesTheCommandUses) {
    make(path("key"), "file");
    make(path("data"), "file");
    ASSERT_EQ(::link(path("key").c_str(), path("key-link").c_str()), 0);
    const std::set<std::string> before = names();
    for (const std::string& output : {path("key"), path("key-link"), m_dir + "/./data"}) {
        SCOPED_TRACE(output);
        try {
            tv::files::CommandOutput out(output, {path("data"), path("key")});
            ADD_FAILURE() << "written";
        } catch (const FileError& e) {
            EXPECT_EQ(e.problem(), Problem::exists);
            EXPECT_EQ(std::string(e.what()).rfind("cannot write " + output + ": is also ", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(names(), before);
    }
    tv::files::CommandOutput out(path("new"), {path("data"), path("key")});
    out.writeAndCommit("x", 1);
    EXPECT_EQ(text(path("new")), "x");
}

// What is taken for a private or secret key, in each form the tools read, and what is not; an
// output that is no key never replaces a file holding one, a decrypted one may.
TEST_F(SafeFilesTest, AFileHoldingAKeyIsReplacedOnlyByWhatMayBeAKey) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    const auto written = [](const std::function<int(BIO*)>& write) {
        BIO* bio = BIO_new(BIO_s_mem());
        char* data = nullptr;
        const bool wrote = bio != nullptr && write(bio) == 1;
        const long length = wrote ? BIO_get_mem_data(bio, &data) : 0;
        std::string bytes(data != nullptr ? data : "", static_cast<size_t>(length));
        BIO_free(bio);
        return bytes;
    };
    // A DigestInfo has the structure of an encrypted PKCS#8 key, with a digest for its scheme.
    X509_SIG* digestInfo = X509_SIG_new();
    X509_ALGOR* algorithm = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(digestInfo, &algorithm, &digest);
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    const unsigned char sha256[32] = {};
    ASN1_OCTET_STRING_set(digest, sha256, sizeof sha256);
    unsigned char* der = nullptr;
    const int derLength = i2d_X509_SIG(digestInfo, &der);
    const std::string digestInfoDer(reinterpret_cast<char*>(der), derLength > 0 ? derLength : 0);
    OPENSSL_free(der);
    X509_SIG_free(digestInfo);
    const std::string hex64(64, 'a');
    struct Case {
        const char* what;
        std::string bytes;
        const char* kind;  // empty: no key
    };
    const Case cases[] = {
        {"PKCS#8 PEM", written([key](BIO* b) {
             return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
         }),
         "a PEM private key"},
        {"encrypted PKCS#8 PEM", written([key](BIO* b) {
             return PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_128_cbc(), "pw", 2, nullptr,
                                                  nullptr);
         }),
         "a PEM private key"},
        {"EC PEM after a certificate's text",
         "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n" + written([key](BIO* b) {
             return PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr,
                                                         nullptr);
         }),
         "a PEM private key"},
        {"PKCS#8 DER", written([key](BIO* b) {
             return i2d_PKCS8PrivateKey_bio(b, key, nullptr, nullptr, 0, nullptr, nullptr);
         }),
         "a DER private key"},
        {"encrypted PKCS#8 DER", written([key](BIO* b) {
             return i2d_PKCS8PrivateKey_bio(b, key, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                            const_cast<char*>("pw"));
         }),
         "a DER private key"},
        {"EC DER", written([key](BIO* b) { return i2d_PrivateKey_bio(b, key); }),
         "a DER private key"},
        {"EC DER and a line end",
         written([key](BIO* b) { return i2d_PrivateKey_bio(b, key); }) + "\n", "a DER private key"},
        {"PKCS#12", written([key](BIO* b) {
             PKCS12* store = PKCS12_create("pw", nullptr, key, nullptr, nullptr, 0, 0, 0, 0, 0);
             const int done = store != nullptr ? i2d_PKCS12_bio(b, store) : 0;
             PKCS12_free(store);
             return done;
         }),
         "a DER private key"},
        {"an OpenPGP secret key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxcA=\n",
         "a PEM private key"},
        {"tvcrypt's key file", "paramset 42\nprivate " + hex64 + "\n",
         "a private key file of tvcrypt"},
        {"a secret key file", hex64.substr(0, 32) + "\n" + hex64.substr(32) + "\n",
         "a secret key (64 hexadecimal digits, as encrypt --key-file reads)"},
        {"public key PEM", written([key](BIO* b) { return PEM_write_bio_PUBKEY(b, key); }), ""},
        {"public key DER", written([key](BIO* b) { return i2d_PUBKEY_bio(b, key); }), ""},
        {"a DigestInfo", digestInfoDer, ""},
        {"EC DER cut short",
         written([key](BIO* b) { return i2d_PrivateKey_bio(b, key); }).substr(1), ""},
        {"tvcrypt's public key file", "paramset 42\npublic " + hex64 + hex64 + "\n", ""},
        {"a signature", hex64 + hex64 + "\n", ""},
        {"63 hex digits", hex64.substr(1) + "\n", ""},
        {"a text on a key", "the private key\nprivate ends\n", ""},
        {"a text with a number", "keep it private 1234\n", ""},
        {"empty", "", ""},
    };
    EVP_PKEY_free(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty() && std::string(c.what) != "empty");
        EXPECT_EQ(tv::files::privateKeyKind(c.bytes), c.kind);
        write(path("file"), c.bytes);
        EXPECT_EQ(tv::files::privateKeyKindOfFile(path("file")), c.kind);
        try {
            tv::files::CommandOutput out(path("file"));
            EXPECT_EQ(std::string(c.kind), "") << "replaced";
        } catch (const FileError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "cannot write " + path("file") + ": holds " + c.kind +
                          ", which the output would replace; give another output (or remove "
                          "the key file first)");
        }
        tv::files::CommandOutput decrypted(path("file"), {}, tv::files::userFile(),
                                           tv::files::OutputContent::mayBeKey);
        decrypted.writeAndCommit("x", 1);
    }
    // A link is not followed to look: it is refused as an output all the same.
    write(path("key"), "paramset 42\nprivate " + hex64 + "\n");
    ASSERT_EQ(::symlink(path("key").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(tv::files::privateKeyKindOfFile(path("link")), "");
    EXPECT_EQ(tv::files::privateKeyKindOfFile(path("missing")), "");
}

// Every signal that ends a process by default and comes from outside it or from a limit (of the
// real-time signals the first, the second and the last).
const std::vector<int> kEndingSignals = {
    SIGINT,  SIGQUIT,   SIGTERM, SIGHUP, SIGUSR1, SIGUSR2,   SIGALRM,  SIGPIPE,      SIGXFSZ,
    SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};

// A child process that runs the body, which tells the parent on the descriptor it gets that it is
// ready, then ends with status 3; the parent goes on once it has been told. The child leaves no
// core file (SIGQUIT, SIGXFSZ and SIGXCPU would make one).
pid_t startReadyChild(const std::function<void(int)>& body) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::close(ready[0]);
        body(ready[1]);
        _exit(3);
    }
    ::close(ready[1]);
    char mark = 0;
    const bool told = child > 0 && ::read(ready[0], &mark, 1) == 1;
    ::close(ready[0]);
    return told ? child : -1;
}

// A signal that ends a command removes its temporary files first; the process then ends of that
// signal, and the targets keep what they had.
TEST_F(SafeFilesTest, ASignalEndingACommandRemovesItsTemporaryFiles) {
    make(path("out"), "file");
    const std::set<std::string> before = names();
    for (const int signal : kEndingSignals) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t child = startReadyChild([this](int ready) {
            tv::files::CommandOutput replacing(path("out"));
            tv::files::CommandOutput made(path("new"), {}, tv::files::newUserFile(0600));
            replacing.write("partial", 7);
            if (::write(ready, "r", 1) == 1) {
                for (;;) {
                    ::pause();
                }
            }
        });
        ASSERT_GT(child, 0);
        EXPECT_EQ(names().size(), before.size() + 2);  // the two temporary files
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(names(), before);
        EXPECT_EQ(text(path("out")), "old");
    }
}

// A signal that comes between a command's two lasting changes (the two files of a key pair) waits
// for the second, then ends the command as it would have.
TEST_F(SafeFilesTest, ASignalBetweenTwoLastingChangesWaitsForTheSecond) {
    for (const int signal : kEndingSignals) {
        SCOPED_TRACE(strsignal(signal));
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = startReadyChild([this, &go](int ready) {
            ::close(go[1]);
            tv::files::CommandOutput first(path("first"), {}, tv::files::newUserFile(0600));
            tv::files::CommandOutput second(path("second"), {}, tv::files::newUserFile(0644));
            const tv::files::UninterruptedSteps both;
            first.writeAndCommit("1", 1);
            char mark = 0;
            // The signal was sent before the parent's mark: it has come when the read returns.
            if (::write(ready, "r", 1) == 1) {
                while (::read(go[0], &mark, 1) < 0 && errno == EINTR) {
                }
            }
            second.writeAndCommit("2", 1);
        });
        ::close(go[0]);
        ASSERT_GT(child, 0);
        ASSERT_EQ(::kill(child, signal), 0);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(text(path("first")), "1");
        EXPECT_EQ(text(path("second")), "2");
        EXPECT_EQ(names(), std::set<std::string>({"first", "outside", "second"}));
        ::unlink(path("first").c_str());
        ::unlink(path("second").c_str());
    }
}

}  // namespace
