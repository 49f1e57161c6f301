// What another program can put into a token's folder: a link planted at the name of a temporary
// file receives nothing, and a FIFO or a link in place of the token file, the journal or an object
// file blocks no call, is told with its name and changes nothing outside the folder. (A read that
// waited on a FIFO would hang the test until ctest's timeout.)
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "p11_client.h"

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

class FolderShapesTest : public ModuleTest {
protected:
    std::string outside() const { return m_dir + "/outside"; }
    static std::string text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool isRegular(const std::string& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    std::set<std::string> objectFiles(CK_SLOT_ID slot) const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(slotDir(slot) + "/objects")) {
            out.insert(entry.path().string());
        }
        return out;
    }
    // A token data object made through the module, and its file.
    std::string dataObject(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* handle, CK_SLOT_ID slot) {
        const auto before = objectFiles(slot);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE;
        char value[] = "value";
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_VALUE, value, sizeof value - 1}};
        EXPECT_EQ(m_f->C_CreateObject(s, t, 3, handle), CKR_OK);
        for (const std::string& file : objectFiles(slot)) {
            if (before.count(file) == 0) {
                return file;
            }
        }
        ADD_FAILURE() << "no object file";
        return "";
    }
};

// Names a writer of this process used for its temporary files, and any the writer could take:
// links there to a file of the user's must not receive the token's content.
TEST_F(FolderShapesTest, LinksAtTemporaryNamesReceiveNothing) {
    std::ofstream(outside()) << "outside";
    makeToken(0, "links");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = openSession(0, true);
    CK_OBJECT_HANDLE object = 0;
    const std::string objectFile = dataObject(s, &object, 0);
    const std::string files[] = {slotDir(0) + "/token.json", slotDir(0) + "/journal.log",
                                 objectFile};
    const std::string pid = std::to_string(::getpid());
    for (const std::string& file : files) {
        for (const std::string& suffix : {".tmp" + pid, std::string(".tmp")}) {
            ASSERT_EQ(::symlink(outside().c_str(), (file + suffix).c_str()), 0);
        }
    }
    // Each file written again: the token file and the journal by a refused and an accepted
    // login, the object file by a change of the object, and a key pair besides.
    ASSERT_EQ(m_f->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    char label[] = "changed";
    CK_ATTRIBUTE change[] = {{CKA_LABEL, label, sizeof label - 1}};
    EXPECT_EQ(m_f->C_SetAttributeValue(s, object, change, 1), CKR_OK);
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    gostKeyPair(s, pub, priv);
    EXPECT_NE(priv, 0u);

    EXPECT_EQ(text(outside()), "outside");
    for (const std::string& file : files) {
        EXPECT_TRUE(isRegular(file)) << file;
    }
    EXPECT_NE(text(files[1]).find("login user failed"), std::string::npos) << text(files[1]);
    EXPECT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
}

// The folder's lock file is opened for every write: a link planted there makes nothing outside
// the folder (a dangling one is not created through), and the token is not written unlocked.
TEST_F(FolderShapesTest, ALinkAtTheLockFileMakesNothingOutside) {
    makeToken(0, "lock");
    const std::string lock = slotDir(0) + "/.lock";
    const std::string journal = slotDir(0) + "/journal.log";
    const std::string before = text(journal);
    ::unlink(lock.c_str());
    ASSERT_EQ(::symlink(outside().c_str(), lock.c_str()), 0);
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(m_f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    EXPECT_NE(login(s, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside())));
    EXPECT_EQ(text(journal), before);
}

TEST_F(FolderShapesTest, AFifoOrLinkInPlaceOfATokenFileBlocksNothingAndIsTold) {
    std::ofstream(outside()) << "outside";
    const struct {
        const char* file;  // "object" for the token's one object file
        const char* shape;
    } rows[] = {
        {"token.json", "fifo"},  {"token.json", "link"}, {"journal.log", "fifo"},
        {"journal.log", "link"}, {"object", "fifo"},     {"object", "link"},
    };
    const CK_SLOT_ID n = std::size(rows);
    std::string damaged[std::size(rows)];
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < n; ++slot) {
        makeToken(slot, rows[slot].file);
    }
    for (CK_SLOT_ID slot = 0; slot < n; ++slot) {
        const CK_SESSION_HANDLE s = openSession(slot, true);
        CK_OBJECT_HANDLE object = 0;
        const std::string objectFile = dataObject(s, &object, slot);
        const std::string file = rows[slot].file;
        damaged[slot] = file == "object" ? objectFile : slotDir(slot) + "/" + file;
    }
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < n; ++slot) {
        ::unlink(damaged[slot].c_str());
        if (std::string(rows[slot].shape) == "fifo") {
            ASSERT_EQ(::mkfifo(damaged[slot].c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::symlink(outside().c_str(), damaged[slot].c_str()), 0);
        }
    }

    testing::internal::CaptureStderr();
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[16];
    CK_ULONG present = 16;
    ASSERT_EQ(m_f->C_GetSlotList(CK_TRUE, slots, &present), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < n; ++slot) {
        SCOPED_TRACE(std::string(rows[slot].file) + " " + rows[slot].shape);
        const std::string file = rows[slot].file;
        CK_TOKEN_INFO info{};
        const CK_RV rv = m_f->C_GetTokenInfo(slot, &info);
        if (file == "token.json") {
            EXPECT_NE(rv, CKR_OK);  // no usable token in the slot
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        const CK_SESSION_HANDLE s = openSession(slot, true);  // the journal is written
        EXPECT_EQ(findOne(s, CKO_DATA) != 0, file != "object");
        if (file == "journal.log") {
            EXPECT_TRUE(isRegular(damaged[slot]));  // a new journal in its place
            EXPECT_NE(text(damaged[slot]).find("login user"), std::string::npos);
        }
    }
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    for (CK_SLOT_ID slot = 0; slot < n; ++slot) {
        if (std::string(rows[slot].file) != "journal.log") {
            EXPECT_NE(told.find(damaged[slot]), std::string::npos)
                << damaged[slot] << " not named in: " << told;
        }
    }
    EXPECT_NE(told.find(damaged[0] + ": cannot read " + damaged[0] + ": is a FIFO"),
              std::string::npos)
        << told;
    EXPECT_EQ(text(outside()), "outside");
}

}  // namespace
}  // namespace softtoken_test
