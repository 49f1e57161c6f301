// The token when its storage fails: a read-only folder and a full disk (PIN tries must still be
// counted, or no PIN is taken), a writer killed in the middle of a key pair, and a token file or
// object folder that cannot be used.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "failing_storage.h"
#include "p11_client.h"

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
        CK_OBJECT_HANDLE h[16];
        CK_ULONG n = 0;
        m_f->C_FindObjects(s, h, 16, &n);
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
