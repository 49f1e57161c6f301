// The token when its storage fails: a read-only folder and a full disk (PIN tries must still be
// counted, or no PIN is taken), a journal that cannot be read, a writer killed in the middle of a
// key pair or of C_InitToken, and a token file or object folder that cannot be used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "failing_storage.h"
#include "p11_client.h"
#include "token.h"

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

class StorageFailuresTest : public ModuleTest {
protected:
    // Objects of a class and key type that a session sees; every object for no class.
    size_t count(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION,
                 CK_KEY_TYPE type = 0) {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        if (m_f->C_FindObjectsInit(s, t, cls == CK_UNAVAILABLE_INFORMATION ? 0 : 2) != CKR_OK) {
            return ~size_t{0};
        }
        CK_OBJECT_HANDLE h[256];
        CK_ULONG n = 0;
        m_f->C_FindObjects(s, h, 256, &n);
        m_f->C_FindObjectsFinal(s);
        return n;
    }

    // In a child: the module started and a read-write session open ("" or what failed).
    std::string startInChild(CK_SESSION_HANDLE& s) {
        std::string failures = expectRv("C_Initialize", m_f->C_Initialize(nullptr), CKR_OK);
        failures += expectRv(
            "C_OpenSession",
            m_f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
            CKR_OK);
        return failures;
    }

    CK_RV rsaPair(CK_SESSION_HANDLE s) {
        CK_ULONG bits = 1024;
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}};
        CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        return m_f->C_GenerateKeyPair(s, &mech, pubT, 2, privT, 1, &pub, &priv);
    }

    std::set<std::string> namesIn(const std::string& folder) const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder)) {
            out.insert(entry.path().filename().string());
        }
        return out;
    }
};

void skipOrCheck(const ChildOutcome& outcome) {
    if (outcome.skipped) {
        GTEST_SKIP() << "no mount namespace: " << outcome.failures;
    }
    EXPECT_EQ(outcome.failures, "");
}

// A token that cannot store a wrong PIN's try must not take the right one either: otherwise
// guessing is unlimited (the wrong tries were not counted, the right one let in).
TEST_F(StorageFailuresTest, ReadOnlyTokenRefusesEveryPinAndCountsNone) {
    makeToken(0, "read-only");
    const ChildOutcome outcome = runInChild([&] {
        const std::string problem = makeUnwritable(m_dir, slotDir(0));
        if (!problem.empty()) {
            return problem;
        }
        CK_SESSION_HANDLE s = 0;
        std::string failures = startInChild(s);
        for (int i = 0; i < 11; ++i) {
            failures += expectRv("wrong PIN", login(s, CKU_USER, "00000000"), CKR_DEVICE_ERROR);
        }
        failures += expectRv("right PIN", login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
        failures += expectRv("SO PIN", login(s, CKU_SO, kSoPin), CKR_DEVICE_ERROR);
        return failures;
    });
    chmod(slotDir(0).c_str(), 0700);
    skipOrCheck(outcome);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 10u);
    EXPECT_EQ(login(openSession(0, false), CKU_USER, kUserPin), CKR_OK);
}

// A right PIN whose try cannot be given back (here the file size limit stops the write of the
// counter at its maximum, one digit longer than the one written before the check) is refused like
// a try that cannot be counted: the try stays counted, and the next login that can store its
// return gives it back. The login used to succeed with the try spent, so a failing disk spent
// the user's tries one by one until the PIN locked.
TEST_F(StorageFailuresTest, ARightPinWhoseTryCannotBeGivenBackIsRefused) {
    makeToken(0, "give back");
    const std::string file = slotDir(0) + "/token.json";
    const rlim_t counted = fs::file_size(file) - 1;  // "9" tries left where there were "10"
    const ChildOutcome outcome = runInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{counted, counted};
        setrlimit(RLIMIT_FSIZE, &limit);
        CK_SESSION_HANDLE s = 0;
        std::string failures = startInChild(s);
        // However often the right PIN comes while the disk refuses the return, one try stays
        // counted: it never reaches the lock.
        for (int attempt = 0; attempt < 12; ++attempt) {
            failures += expectRv("login", login(s, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
            if (extendedInfo(0).ulUserPinRetriesLeft != 9) {
                failures += "the token does not show one try counted\n";
                break;
            }
        }
        failures += expectRv("sign-in state", m_f->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
        return failures;
    });
    EXPECT_EQ(outcome.failures, "");
    EXPECT_EQ(fs::file_size(file), counted) << "the try was not counted";
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 9u);
    EXPECT_EQ(login(openSession(0, false), CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(extendedInfo(0).ulUserPinRetriesLeft, 10u);
}

// A process short of descriptors for a moment (tvlink under its limit, say) has not lost its
// token: the slot keeps it, with its sessions and their login, while the token file cannot be
// opened. It used to be taken for a token pulled out, every session with it.
TEST_F(StorageFailuresTest, AProcessShortOfDescriptorsKeepsItsToken) {
    makeToken(0, "descriptors");
    const ChildOutcome outcome = runInChild([&] {
        CK_SESSION_HANDLE s = 0;
        std::string failures = startInChild(s);
        failures += expectRv("login", login(s, CKU_USER, kUserPin), CKR_OK);
        const rlimit limit{64, 64};
        setrlimit(RLIMIT_NOFILE, &limit);
        std::vector<int> taken;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
            taken.push_back(fd);
        }
        CK_TOKEN_INFO info;
        const CK_RV shortRv = m_f->C_GetTokenInfo(0, &info);
        if (shortRv == CKR_TOKEN_NOT_PRESENT) {
            failures += "the token was taken for gone\n";
        }
        for (const int fd : taken) {
            close(fd);
        }
        CK_SESSION_INFO session;
        failures += expectRv("C_GetSessionInfo", m_f->C_GetSessionInfo(s, &session), CKR_OK);
        if (session.state != CKS_RW_USER_FUNCTIONS) {
            failures += "the session lost its login\n";
        }
        return failures;
    });
    EXPECT_EQ(outcome.failures, "");
}

// A journal the token cannot read now (here one it may not read; no descriptor left or a read
// error are the same to it) is not taken for none: it stays as it was, and the login it would
// record goes ahead unrecorded. It used to be started afresh, its lines lost.
TEST_F(StorageFailuresTest, AJournalThatCannotBeReadIsKept) {
    makeToken(0, "journal");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(0, true);
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    ASSERT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    const std::string journal = slotDir(0) + "/journal.log";
    const auto text = [&journal] {
        std::ifstream in(journal);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = text();
    ASSERT_GE(std::count(before.begin(), before.end(), '\n'), 3);
    const ChildOutcome outcome = runInChild([&] {
        const std::string problem = makeUnreadable(m_dir, slotDir(0), journal);
        if (!problem.empty()) {
            return problem;
        }
        CK_SESSION_HANDLE child = 0;
        std::string failures = startInChild(child);
        failures += expectRv("login", login(child, CKU_USER, kUserPin), CKR_OK);
        m_f->C_Finalize(nullptr);
        return failures;
    });
    chmod(journal.c_str(), 0600);
    skipOrCheck(outcome);
    EXPECT_EQ(text(), before);
}

// A full disk: key generation answers CKR_DEVICE_MEMORY and leaves no key behind; no PIN is
// taken, as no try can be stored.
TEST_F(StorageFailuresTest, FullDiskRefusesKeysAndPinsWithDeviceMemory) {
    const std::string disk = m_dir + "/disk";
    fs::create_directory(disk);
    const ChildOutcome outcome = runInChild([&] {
        const std::string problem = mountSmallDisk(disk, 256 * 1024);
        if (!problem.empty()) {
            return problem;
        }
        m_dir = disk;  // this child's copy of the fixture
        setenv("TV_SOFTTOKEN_DIR", disk.c_str(), 1);
        makeToken(0, "full");
        CK_SESSION_HANDLE s = 0;
        std::string failures = startInChild(s);
        failures += expectRv("login", login(s, CKU_USER, kUserPin), CKR_OK);
        fillDisk(disk);
        failures += expectRv("key pair on a full disk", rsaPair(s), CKR_DEVICE_MEMORY);
        failures += expectRv("logout", m_f->C_Logout(s), CKR_OK);
        failures += expectRv("wrong PIN", login(s, CKU_USER, "00000000"), CKR_DEVICE_MEMORY);
        failures += expectRv("right PIN", login(s, CKU_USER, kUserPin), CKR_DEVICE_MEMORY);
        if (count(s, CKO_PUBLIC_KEY, CKK_RSA) != 0) {
            failures += "a public key was left behind\n";
        }
        return failures;
    });
    skipOrCheck(outcome);
}

// softtoken-util names the cause and the code of a login whose try cannot be stored: a token
// folder it may not write, a full disk.
TEST_F(StorageFailuresTest, ToolTellsWhyATryCannotBeStored) {
    auto loginTells = [&](const std::string& code, const std::string& reason) {
        std::string told;
        std::string failures;
        if (util("gen-gost --slot 0 --pin 12345678 --id 01", &told) == 0) {
            failures += "the login was taken\n";
        }
        if (told.find(code) == std::string::npos || told.find(reason) == std::string::npos) {
            failures += "not told " + code + " and " + reason + ": " + told;
        }
        return failures;
    };
    makeToken(0, "read-only");
    skipOrCheck(runInChild([&] {
        const std::string problem = makeUnwritable(m_dir, slotDir(0));
        return problem.empty() ? loginTells("CKR_DEVICE_ERROR", "Permission denied") : problem;
    }));
    chmod(slotDir(0).c_str(), 0700);

    const std::string disk = m_dir + "/disk";
    fs::create_directory(disk);
    skipOrCheck(runInChild([&] {
        const std::string problem = mountSmallDisk(disk, 256 * 1024);
        if (!problem.empty()) {
            return problem;
        }
        m_dir = disk;  // this child's copy of the fixture
        makeToken(0, "full");
        fillDisk(disk);
        return loginTells("CKR_DEVICE_MEMORY", "No space left on device");
    }));
}

// A writer killed between the two files of a key pair (here by the file size limit, at the
// larger private key file) leaves neither key, and no temporary file once the token opens again.
TEST_F(StorageFailuresTest, KeyPairCutShortByAKillLeavesNeitherKey) {
    makeToken(0, "pairs");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const std::string objects = slotDir(0) + "/objects";
    const std::set<std::string> before = namesIn(objects);
    ASSERT_EQ(rsaPair(openSession(0, true)), CKR_OK);
    std::vector<uintmax_t> sizes;
    for (const std::string& name : namesIn(objects)) {
        if (before.count(name) == 0) {
            sizes.push_back(fs::file_size(objects + "/" + name));
        }
    }
    ASSERT_EQ(sizes.size(), 2u);
    ASSERT_GT(std::max(sizes[0], sizes[1]), std::min(sizes[0], sizes[1]) + 256);
    const rlim_t limit = (sizes[0] + sizes[1]) / 2;
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);

    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CK_SESSION_HANDLE s = 0;
        if (!startInChild(s).empty() || login(s, CKU_USER, kUserPin) != CKR_OK) {
            _exit(3);
        }
        const rlimit small{limit, limit};
        setrlimit(RLIMIT_FSIZE, &small);
        rsaPair(s);
        _exit(4);  // not killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(0, true);
    EXPECT_EQ(count(s, CKO_PUBLIC_KEY, CKK_RSA), 1u);
    EXPECT_EQ(count(s, CKO_PRIVATE_KEY, CKK_RSA), 1u);
    for (const std::string& folder : {slotDir(0), objects}) {
        for (const std::string& name : namesIn(folder)) {
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left in " << folder << ": " << name;
        }
    }
}

// C_InitToken on a token with many objects, killed: at its writes (by the file size limit, which
// only the new token file or the journal passes) and after a growing number of changes to the
// token's folders (seen by inotify). The token opens wholly old (its label and every object) or
// wholly new (the new label, only the feature object), and nothing of the killed call is left.
TEST_F(StorageFailuresTest, InitTokenKilledLeavesTheTokenWhollyOldOrWhollyNew) {
    constexpr CK_ULONG kObjects = 120;
    const std::string newLabel = "a new label of thirty-two bytes!";
    ASSERT_EQ(newLabel.size(), 32u);
    // No user PIN and a short label: the new token file is the larger one.
    const softtoken::Pin so(kSoPin, kSoPin + std::strlen(kSoPin));
    softtoken::Token::create(slotDir(0), "old", so, nullptr, 10);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    {
        const CK_SESSION_HANDLE s = openSession(0, false);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        std::string value(200, 'v');
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_VALUE, value.data(), value.size()}};
        for (CK_ULONG i = 0; i < kObjects; ++i) {
            CK_OBJECT_HANDLE h = 0;
            ASSERT_EQ(m_f->C_CreateObject(s, t, 3, &h), CKR_OK);
        }
    }
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    // A long journal: the write after the switch that the size limit stops.
    {
        std::ofstream journal(slotDir(0) + "/journal.log", std::ios::app);
        for (int i = 0; i < 400; ++i) {
            journal << "2024-01-01T00:00:00Z login user\n";
        }
    }
    const std::string original = m_dir + "/original";
    fs::copy(slotDir(0), original, fs::copy_options::recursive);
    const uintmax_t tokenFile = fs::file_size(original + "/token.json");

    struct Kill {
        rlim_t sizeLimit;  // RLIM_INFINITY: none
        int afterChanges;  // 0: none
    };
    std::vector<Kill> kills = {{tokenFile + 16, 0}, {tokenFile + 200, 0}};
    for (int changes = 1; changes <= 256; changes *= 2) {
        kills.push_back({RLIM_INFINITY, changes});
    }
    int wholeOld = 0;
    int wholeNew = 0;
    for (const Kill& kill : kills) {
        SCOPED_TRACE("size limit " + std::to_string(kill.sizeLimit) + ", after " +
                     std::to_string(kill.afterChanges) + " changes");
        fs::remove_all(slotDir(0));
        fs::copy(original, slotDir(0), fs::copy_options::recursive);
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_CLOSE_WRITE;
        ASSERT_GE(inotify_add_watch(watch, slotDir(0).c_str(), kChanges), 0);
        ASSERT_GE(inotify_add_watch(watch, (slotDir(0) + "/objects").c_str(), kChanges), 0);
        int alive[2];
        ASSERT_EQ(pipe(alive), 0);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(alive[0]);
            if (m_f->C_Initialize(nullptr) != CKR_OK) {
                _exit(3);
            }
            const rlimit limit{kill.sizeLimit, kill.sizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string pin = kSoPin;
            std::string label = newLabel;
            const CK_RV rv =
                m_f->C_InitToken(0, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size(),
                                 reinterpret_cast<CK_UTF8CHAR_PTR>(label.data()));
            _exit(rv == CKR_OK ? 0 : 4);
        }
        close(alive[1]);
        // The changes of the call, until the count is reached or the child ends.
        int seen = 0;
        while (kill.afterChanges > 0 && seen < kill.afterChanges) {
            pollfd fds[] = {{watch, POLLIN, 0}, {alive[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                alignas(inotify_event) char buffer[4096];
                const ssize_t n = read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    ++seen;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            } else if (fds[1].revents != 0) {
                break;
            }
        }
        if (kill.afterChanges > 0) {
            ::kill(pid, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        close(alive[0]);
        close(watch);
        if (kill.sizeLimit != RLIM_INFINITY) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
        }

        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        CK_TOKEN_INFO info;
        ASSERT_EQ(m_f->C_GetTokenInfo(0, &info), CKR_OK);
        const std::string label(reinterpret_cast<char*>(info.label), 32);
        const CK_SESSION_HANDLE s = openSession(0, false);
        EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
        if (label == newLabel) {
            ++wholeNew;
            EXPECT_EQ(count(s), 1u) << "objects of the old token on the new one";
            EXPECT_EQ(namesIn(slotDir(0) + "/objects").size(), 1u);
            EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
        } else {
            ++wholeOld;
            EXPECT_EQ(label.substr(0, 4), "old ");
            EXPECT_EQ(count(s), kObjects + 1) << "objects lost by a call that did not happen";
        }
        for (const std::string& name : namesIn(slotDir(0))) {
            EXPECT_TRUE(name == "token.json" || name == "journal.log" || name == ".lock" ||
                        name == "objects")
                << "left in the token folder: " << name;
        }
        for (const std::string& name : namesIn(slotDir(0) + "/objects")) {
            EXPECT_EQ(name.size(), 32u) << "left in the object folder: " << name;
        }
        ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    }
    // Both ends were seen: the first size limit stops the call before its switch, the second after.
    EXPECT_GT(wholeOld, 0);
    EXPECT_GT(wholeNew, 0);
}

// A token file or object folder that cannot be used is named on standard error, once.
TEST_F(StorageFailuresTest, UnusableTokenFileOrObjectFolderIsToldWithItsName) {
    struct Case {
        const char* what;
        void (*damage)(const std::string& slotDir);
        std::string told;  // the file named, and why
    };
    const Case cases[] = {
        {"not JSON",
         [](const std::string& dir) { std::ofstream(dir + "/token.json") << "{\"label\": \"x"; },
         "/token.json: not valid JSON"},
        {"a field missing",
         [](const std::string& dir) { std::ofstream(dir + "/token.json") << "{}"; },
         "/token.json: "},
        {"larger than a token file may be",
         [](const std::string& dir) {
             std::ofstream(dir + "/token.json", std::ios::app) << std::string(100000, ' ');
         },
         "/token.json: larger than"},
        {"a number too long to quote",
         [](const std::string& dir) {
             std::ofstream(dir + "/token.json")
                 << "{\"minUserPinLen\": 1" << std::string(5000, '0') << "}";
         },
         "/token.json: "},
        {"unreadable",
         [](const std::string& dir) {
             fs::remove(dir + "/token.json");
             fs::create_directory(dir + "/token.json");
         },
         "/token.json: cannot read"},
        {"object folder unreadable",
         [](const std::string& dir) {
             fs::remove_all(dir + "/objects");
             std::ofstream(dir + "/objects") << "not a folder";
         },
         "cannot read object folder "},
    };
    const size_t n = std::size(cases);
    for (size_t i = 0; i < n; ++i) {
        makeToken(i, cases[i].what);
        cases[i].damage(slotDir(i));
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[16];
    CK_ULONG present = 16;
    ASSERT_EQ(m_f->C_GetSlotList(CK_TRUE, slots, &present), CKR_OK);
    present = 16;
    ASSERT_EQ(m_f->C_GetSlotList(CK_TRUE, slots, &present), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(n - 1, false);
    EXPECT_EQ(count(s), 0u);
    EXPECT_EQ(count(s), 0u);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(present, 1u);  // only the token whose object folder went
    for (size_t i = 0; i < n; ++i) {
        const std::string named = slotDir(i) + cases[i].told;
        const std::string objectsNamed = cases[i].told + slotDir(i) + "/objects";
        const std::string& expected = i == n - 1 ? objectsNamed : named;
        const size_t first = told.find(expected);
        EXPECT_NE(first, std::string::npos) << cases[i].what << ": " << told;
        EXPECT_EQ(told.find(expected, first + 1), std::string::npos)
            << cases[i].what << " told more than once: " << told;
    }
    EXPECT_EQ(told.find("last read"), std::string::npos) << "the file was quoted: " << told;
    EXPECT_EQ(told.find(std::string(100, '0')), std::string::npos)
        << "the number was quoted: " << told;
}

}  // namespace
}  // namespace softtoken_test
