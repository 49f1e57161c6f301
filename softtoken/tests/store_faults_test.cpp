// Faults of the token's storage when other processes share the token folder: lookups that
// refresh the object cache, deleted and damaged object files, journal lines, changes of one
// object made by two processes at once, and writes for a token that another process took out or
// formatted; and mechanism limits (RSA-PSS salt lengths, P-521 keys).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "ck_error.h"
#include "file_util.h"
#include "gost_family.h"
#include "object_file.h"
#include "object_rules.h"
#include "p11_client.h"
#include "token.h"

namespace softtoken_test {
namespace {

namespace fs = std::filesystem;

class StoreFaultsTest : public ModuleTest {
protected:
    void start() {
        makeToken(0, "shared");
        ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
        m_s = openSession(0, true);
    }

    std::string objectsDir() const { return m_dir + "/slot-0/objects"; }

    std::set<std::string> objectFiles() const {
        std::set<std::string> out;
        for (const auto& entry : fs::directory_iterator(objectsDir())) {
            out.insert(entry.path().string());
        }
        return out;
    }

    // A token object made through the module; its file is returned too.
    CK_OBJECT_HANDLE create(CK_ATTRIBUTE* t, CK_ULONG n, std::string* file = nullptr) {
        const auto before = objectFiles();
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(m_f->C_CreateObject(m_s, t, n, &h), CKR_OK);
        for (const auto& path : objectFiles()) {
            if (before.count(path) == 0 && file != nullptr) {
                *file = path;
            }
        }
        return h;
    }

    CK_OBJECT_HANDLE gostSecretKey(unsigned char fill, std::string* file) {
        Bytes value(32, fill);
        const Bytes params = oidDer("1.2.643.7.1.2.5.1.1");
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_GOST28147;
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        CK_ATTRIBUTE t[] = {
            {CKA_CLASS, &cls, sizeof cls},
            {CKA_KEY_TYPE, &type, sizeof type},
            {CKA_TOKEN, &yes, 1},
            {CKA_PRIVATE, &yes, 1},
            {CKA_SENSITIVE, &no, 1},
            {CKA_EXTRACTABLE, &yes, 1},
            {CKA_VALUE, value.data(), value.size()},
            {CKA_GOST28147_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
            {CKA_WRAP, &yes, 1}};
        return create(t, 9, file);
    }

    // A GOST token key pair under the id whose private key journals every signature.
    CK_OBJECT_HANDLE journalledKey(CK_SESSION_HANDLE s, Bytes id) {
        const Bytes params = oidDer("1.2.643.2.2.35.1");
        const Bytes hash = oidDer("1.2.643.7.1.1.2.2");
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE pubT[] = {
            {CKA_TOKEN, &yes, 1},
            {CKA_GOSTR3410_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
            {CKA_GOSTR3411_PARAMS, const_cast<unsigned char*>(hash.data()), hash.size()}};
        CK_ATTRIBUTE privT[] = {
            {CKA_TOKEN, &yes, 1}, {CKA_ID, id.data(), id.size()}, {CKA_TV_JOURNAL, &yes, 1}};
        CK_MECHANISM gen{CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pub = 0;
        CK_OBJECT_HANDLE priv = 0;
        EXPECT_EQ(m_f->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 3, &pub, &priv), CKR_OK);
        return priv;
    }

    CK_RV signOnce(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
        CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
        return signData(m_f, s, key, mech, Bytes(32, 1));
    }

    size_t findAll() {
        EXPECT_EQ(m_f->C_FindObjectsInit(m_s, nullptr, 0), CKR_OK);
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0;
        EXPECT_EQ(m_f->C_FindObjects(m_s, h, 64, &n), CKR_OK);
        EXPECT_EQ(m_f->C_FindObjectsFinal(m_s), CKR_OK);
        return n;
    }

    CK_SESSION_HANDLE m_s = 0;
};

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Another process removes the wrapping key and adds a key whose handle the caller names next.
// A lookup of the second handle used to refresh the whole cache and free the first key while
// C_WrapKey still held it (ASan: heap-use-after-free; wrap done with freed key material).
TEST_F(StoreFaultsTest, WrapKeyRefusesAWrappingKeyAnotherProcessRemoved) {
    start();
    std::string wrappingFile;
    std::string keyFile;
    const CK_OBJECT_HANDLE wrapping = gostSecretKey(0x11, &wrappingFile);
    const CK_OBJECT_HANDLE key = gostSecretKey(0x22, &keyFile);
    ASSERT_FALSE(wrappingFile.empty());
    const std::string copy = objectsDir() + "/ffffffffffffffff000000000000.obj";
    const Bytes keyText = readAll(keyFile);
    writeAll(copy, std::string(keyText.begin(), keyText.end()));
    fs::remove(wrappingFile);

    const CK_OBJECT_HANDLE next = key + 1;  // the handle a refresh gives the new file
    Bytes ukm(8, 1);
    CK_MECHANISM mech{CKM_GOST28147_KEY_WRAP, ukm.data(), ukm.size()};
    Bytes out(64);
    CK_ULONG len = out.size();
    EXPECT_EQ(m_f->C_WrapKey(m_s, &mech, wrapping, next, out.data(), &len),
              CKR_WRAPPING_KEY_HANDLE_INVALID);
    len = out.size();
    EXPECT_EQ(m_f->C_WrapKey(m_s, &mech, wrapping, key, out.data(), &len),
              CKR_WRAPPING_KEY_HANDLE_INVALID);
}

// A key that another process deleted no longer signs, and one it changed is used as changed.
TEST_F(StoreFaultsTest, KeyUsesFollowChangesOfOtherProcesses) {
    start();
    std::string file;
    const CK_OBJECT_HANDLE key = gostSecretKey(0x33, &file);
    EXPECT_EQ(attribute(m_s, key, CKA_VALUE), Bytes(32, 0x33));

    // Another process rewrites the object with another value (same attribute layout): the file
    // of a second key, its value sealed like the first's.
    std::string otherFile;
    gostSecretKey(0x44, &otherFile);
    const Bytes text = readAll(otherFile);
    usleep(20000);  // a new modification time
    writeAll(file, std::string(text.begin(), text.end()));
    EXPECT_EQ(attribute(m_s, key, CKA_VALUE), Bytes(32, 0x44));

    fs::remove(file);
    CK_MECHANISM mech{CKM_GOST28147_ECB, nullptr, 0};
    EXPECT_EQ(m_f->C_EncryptInit(m_s, &mech, key), CKR_KEY_HANDLE_INVALID);
    CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(m_f->C_GetAttributeValue(m_s, key, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

// One damaged object file is left out of searches (and told once on standard error) instead of
// failing every search of the token.
TEST_F(StoreFaultsTest, DamagedObjectFilesAreSkippedAndTold) {
    start();
    const size_t good = findAll();
    ASSERT_GE(good, 1u);
    const char* damaged[] = {
        "not json",
        "[1,2,3]",
        "{\"0\":\"zz\"}",                               // not hexadecimal
        "{\"99999999999999999999999\":\"00\"}",         // type out of range
        "{\"1\":\"0102\",\"0\":\"0000000000000000\"}",  // CKA_TOKEN of two bytes
        "{\"2\":\"01\"}",                               // no class
        "{\"0\":\"0300\"}",                             // class of two bytes
    };
    int i = 0;
    for (const char* text : damaged) {
        writeAll(objectsDir() + "/ffffffff" + std::to_string(i++) + ".obj", text);
    }
    // A well-formed data object, but larger than any object file the token writes.
    writeAll(objectsDir() + "/ffffffff" + std::to_string(i++) + ".obj",
             "{\"0\":\"" + std::string(16, '0') + "\"}" + std::string(5 << 20, ' '));
    testing::internal::CaptureStderr();
    EXPECT_EQ(findAll(), good);
    EXPECT_EQ(findAll(), good);
    const std::string told = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = told.find("skipped damaged object file"); at != std::string::npos;
         at = told.find("skipped damaged object file", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, std::size(damaged) + 1) << told;  // once per file, not once per search
    EXPECT_NE(told.find("larger than"), std::string::npos) << told;
    // A parser's message would quote the file, which may hold key material.
    for (const char* quoted : {"not json", "last read", "zz\"", "\"0102"}) {
        EXPECT_EQ(told.find(quoted), std::string::npos) << "file content reached the log: " << told;
    }
}

// An object larger than the token reads back is refused when it is made, not stored to be lost.
TEST_F(StoreFaultsTest, AnObjectTooLargeToReadBackIsNotStored) {
    start();
    const std::set<std::string> before = objectFiles();
    Bytes value(3 << 20, 0x41);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(m_f->C_CreateObject(m_s, t, 3, &h), CKR_DEVICE_MEMORY);
    EXPECT_EQ(objectFiles(), before);
}

// A journal far larger than the token writes is not read whole: the next event starts it afresh.
TEST_F(StoreFaultsTest, AnOversizedJournalIsStartedAfresh) {
    start();
    const std::string journal = m_dir + "/slot-0/journal.log";
    std::string lines;
    while (lines.size() < (1 << 20)) {
        lines += std::string(99, 'x') + "\n";
    }
    writeAll(journal, lines);
    ASSERT_EQ(m_f->C_Logout(m_s), CKR_OK);
    ASSERT_EQ(login(m_s, CKU_USER, kUserPin), CKR_OK);
    const Bytes kept = readAll(journal);
    EXPECT_LT(kept.size(), 1024u);
    EXPECT_NE(std::string(kept.begin(), kept.end()).find("login user"), std::string::npos);
}

// The journal stays within its 64 KiB whatever it held before and however long the event (here a
// signature with a key whose id is 40,000 bytes): the newest line last, every line whole, and a
// long line kept by the next event instead of wiping the journal.
TEST_F(StoreFaultsTest, JournalStaysWithinItsBoundWithWholeLines) {
    start();
    const CK_OBJECT_HANDLE longId = journalledKey(m_s, Bytes(40000, 0x5A));
    const CK_OBJECT_HANDLE shortId = journalledKey(m_s, Bytes{0x4B});
    const std::string journal = m_dir + "/slot-0/journal.log";
    constexpr size_t kBound = 64 * 1024;
    auto fillerLines = [](size_t size) {
        std::string text;
        for (int i = 0; text.size() + 32 <= size; ++i) {
            char line[40];
            std::snprintf(line, sizeof line, "2020-01-01T00:00:00Z filler %04d\n", i % 10000);
            text += line;
        }
        return text + std::string(size - text.size() - 1, 'f') + "\n";
    };
    const struct {
        const char* what;
        std::string before;
    } cases[] = {
        {"no journal", ""},
        {"one byte", "x"},
        {"a byte short of its bound", fillerLines(kBound - 1)},
        {"past its bound, below the largest read", fillerLines(100 * 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(journal);
        if (!c.before.empty()) {
            writeAll(journal, c.before);
        }
        const std::vector<std::string> before = linesOf(c.before);
        const std::set<std::string> earlier(before.begin(), before.end());
        std::vector<std::string> lines;
        for (const CK_OBJECT_HANDLE key : {longId, shortId}) {
            ASSERT_EQ(signOnce(m_s, key), CKR_OK);
            const Bytes kept = readAll(journal);
            EXPECT_LE(kept.size(), kBound);
            ASSERT_FALSE(kept.empty());
            EXPECT_EQ(kept.back(), '\n');
            // Every line is one written whole: a line of the journal before, or a new one.
            lines = linesOf(std::string(kept.begin(), kept.end()));
            for (const std::string& line : lines) {
                EXPECT_TRUE(earlier.count(line) != 0 || line.find("Z sign with key ") == 19)
                    << "a line cut at its start: " << line.substr(0, 80);
            }
        }
        if (lines.size() < 2) {
            ADD_FAILURE() << "fewer than two lines";
            continue;
        }
        EXPECT_EQ(lines.back().find("sign with key 4b"), 21u) << lines.back().substr(0, 80);
        EXPECT_EQ(lines[lines.size() - 2].find("sign with key 5a5a5a"), 21u)
            << "the long line went with the next event";
    }
}

// Two processes signing with a journalled key at once: every signature leaves its line.
TEST_F(StoreFaultsTest, JournalKeepsEveryLineOfTwoSigningProcesses) {
    makeToken(0, "journal");
    ASSERT_EQ(m_f->C_Initialize(nullptr), CKR_OK);
    journalledKey(openSession(0, true), Bytes{0x4A});
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);
    const std::string journal = m_dir + "/slot-0/journal.log";
    std::remove(journal.c_str());

    constexpr int kPerProcess = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            failures += m_f->C_Initialize(nullptr) != CKR_OK;
            CK_SESSION_HANDLE s = 0;
            failures += m_f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                           &s) != CKR_OK;
            failures += login(s, CKU_USER, kUserPin) != CKR_OK;
            unsigned char id[] = {0x4A};
            CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
            CK_ATTRIBUTE t[] = {{CKA_ID, id, 1}, {CKA_CLASS, &cls, sizeof cls}};
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            failures += m_f->C_FindObjectsInit(s, t, 2) != CKR_OK;
            failures += m_f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1;
            failures += m_f->C_FindObjectsFinal(s) != CKR_OK;
            for (int i = 0; i < kPerProcess; ++i) {
                CK_MECHANISM mech{CKM_GOSTR3410, nullptr, 0};
                unsigned char digest[32] = {1, 2, 3};
                unsigned char sig[64];
                CK_ULONG len = sizeof sig;
                failures += m_f->C_SignInit(s, &mech, h) != CKR_OK;
                failures += m_f->C_Sign(s, digest, sizeof digest, sig, &len) != CKR_OK;
            }
            m_f->C_Finalize(nullptr);
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(journal);
    std::string line;
    int signLines = 0;
    while (std::getline(in, line)) {
        signLines += line.find("sign with key 4a") != std::string::npos ||
                     line.find("sign with key 4A") != std::string::npos;
    }
    EXPECT_EQ(signLines, 2 * kPerProcess);
}

// Two processes change different attributes of one object, each many times: no change that
// returned CKR_OK is overwritten by the other process's older copy of the object. Each process
// finds its own last value in the object's file before it sets the next one.
TEST_F(StoreFaultsTest, ChangesOfTwoProcessesToOneObjectAreAllKept) {
    start();
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}};
    std::string file;
    create(t, 2, &file);
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(m_f->C_Finalize(nullptr), CKR_OK);

    constexpr int kPerProcess = 300;
    const CK_ATTRIBUTE_TYPE changed[] = {CKA_LABEL, CKA_APPLICATION};
    auto valueOf = [](int process, int round) {
        return std::to_string(process) + "-" + std::to_string(round);
    };
    auto onDisk = [&](CK_ATTRIBUTE_TYPE type) {
        const softtoken::object_file::Contents contents =
            softtoken::object_file::parse(softtoken::readFile(file, 1 << 20));
        const Bytes value = contents.attrs.getOr(type, Bytes());
        return std::string(value.begin(), value.end());
    };
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            int lost = 0;
            failures += m_f->C_Initialize(nullptr) != CKR_OK;
            const CK_SESSION_HANDLE s = openSession(0, false);
            CK_ATTRIBUTE data[] = {{CKA_CLASS, &cls, sizeof cls}};
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            failures += m_f->C_FindObjectsInit(s, data, 1) != CKR_OK;
            failures += m_f->C_FindObjects(s, &h, 1, &n) != CKR_OK || n != 1;
            failures += m_f->C_FindObjectsFinal(s) != CKR_OK;
            for (int i = 1; i <= kPerProcess; ++i) {
                if (i > 1 && onDisk(changed[p]) != valueOf(p, i - 1)) {
                    ++lost;
                }
                std::string value = valueOf(p, i);
                CK_ATTRIBUTE a{changed[p], value.data(), value.size()};
                failures += m_f->C_SetAttributeValue(s, h, &a, 1) != CKR_OK;
            }
            m_f->C_Finalize(nullptr);
            if (failures != 0 || lost != 0) {
                std::printf("process %d: %d changes overwritten, %d calls failed\n", p, lost,
                            failures);
                std::fflush(nullptr);
            }
            _exit(failures == 0 && lost == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(onDisk(CKA_LABEL), valueOf(0, kPerProcess));
    EXPECT_EQ(onDisk(CKA_APPLICATION), valueOf(1, kPerProcess));
}

// Every file and folder under a folder, with the files' contents.
using Tree = std::map<std::string, Bytes>;
Tree treeOf(const std::string& folder) {
    Tree out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        out[entry.path().string()] = entry.is_regular_file() ? readAll(entry.path()) : Bytes();
    }
    return out;
}

// The paths made, changed or removed between two views of a folder.
std::set<std::string> changesOf(const Tree& before, const Tree& after) {
    std::set<std::string> out;
    for (const Tree* one : {&before, &after}) {
        const Tree& other = one == &before ? after : before;
        for (const auto& entry : *one) {
            const auto match = other.find(entry.first);
            if (match == other.end() || match->second != entry.second) {
                out.insert(entry.first);
            }
        }
    }
    return out;
}

// A process holds a token (read, logged in) while another takes it out of its slot or formats it,
// before the first one writes: a key pair it made used to land in the other token (a key sealed
// under a key that token has not), or in a slot folder made anew that then kept the slot from
// taking any token. The write finds the token gone and is refused; nothing is written anywhere.
TEST_F(StoreFaultsTest, AWriteForATokenTakenOutOrFormattedMeanwhileIsRefused) {
    using softtoken::Attributes;
    using softtoken::Pin;
    const Pin userPin(kUserPin, kUserPin + std::strlen(kUserPin));
    const Pin soPin(kSoPin, kSoPin + std::strlen(kSoPin));
    auto dataObject = [] {
        Attributes a;
        a.setUlong(CKA_CLASS, CKO_DATA);
        a.setBool(CKA_TOKEN, true);
        softtoken::object_rules::completeNewObject(a, softtoken::object_rules::Origin::Created);
        return a;
    };
    const struct {
        const char* what;
        CK_USER_TYPE who;
        std::function<void(softtoken::Token&, CK_OBJECT_HANDLE)> write;
    } writes[] = {
        {"a new object", CKU_USER,
         [&](softtoken::Token& t, CK_OBJECT_HANDLE) { t.objects().add(dataObject(), 0); }},
        {"a key pair", CKU_USER,
         [&](softtoken::Token& t, CK_OBJECT_HANDLE) {
             Attributes pub;
             Attributes priv;
             pub.setUlong(CKA_CLASS, CKO_PUBLIC_KEY);
             priv.setUlong(CKA_CLASS, CKO_PRIVATE_KEY);
             for (Attributes* a : {&pub, &priv}) {
                 a->setBool(CKA_TOKEN, true);
                 a->set(CKA_GOSTR3410_PARAMS, oidDer("1.2.643.2.2.35.1"));
                 a->set(CKA_GOSTR3411_PARAMS, oidDer("1.2.643.7.1.1.2.2"));
             }
             softtoken::gost_family::generate(CKM_GOSTR3410_KEY_PAIR_GEN, pub, priv);
             for (Attributes* a : {&pub, &priv}) {
                 softtoken::object_rules::completeNewObject(
                     *a, softtoken::object_rules::Origin::Generated);
             }
             t.objects().addPair(pub, priv, 0);
         }},
        {"a change", CKU_USER,
         [](softtoken::Token& t, CK_OBJECT_HANDLE object) {
             t.objects().update(object, [](Attributes& a) { a.set(CKA_LABEL, Bytes{'x'}); });
         }},
        {"a removal", CKU_USER,
         [](softtoken::Token& t, CK_OBJECT_HANDLE object) { t.objects().remove(object); }},
        {"a journal line", CKU_USER,
         [](softtoken::Token& t, CK_OBJECT_HANDLE) { t.record("sign with key 01"); }},
        {"a user PIN sealing the token key", CKU_SO,
         [&](softtoken::Token& t, CK_OBJECT_HANDLE) { t.initUserPin(userPin); }},
    };
    const struct {
        const char* what;
        std::function<void()> happen;
    } events[] = {
        {"formatted by another process",
         [&] {
             softtoken::Token other(slotDir(0));
             ASSERT_EQ(other.initToken(soPin, "new"), CKR_OK);
         }},
        {"taken out", [&] { ASSERT_EQ(util("remove --slot 0"), 0); }},
    };
    for (const auto& event : events) {
        for (const auto& write : writes) {
            SCOPED_TRACE(std::string(write.what) + " for a token " + event.what);
            softtoken::removeTree(m_dir);
            fs::create_directory(m_dir);
            makeToken(0, "held");
            softtoken::Token held(slotDir(0));
            ASSERT_EQ(held.login(write.who, write.who == CKU_SO ? soPin : userPin), CKR_OK);
            const CK_OBJECT_HANDLE object = held.objects().add(dataObject(), 0);
            event.happen();
            const auto before = treeOf(m_dir);
            CK_RV rv = CKR_OK;
            try {
                write.write(held, object);
            } catch (const softtoken::CkError& e) {
                rv = e.rv();
            }
            EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
            EXPECT_EQ(changesOf(before, treeOf(m_dir)), std::set<std::string>{})
                << "written all the same";
        }
    }
    // The slot the token was taken out of takes a token again.
    EXPECT_EQ(util("create --slot 0 --so-pin 87654321"), 0);
}

class TokenMechanismTest : public StoreFaultsTest {};

CK_RV pssSign(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key, CK_ULONG saltLength) {
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, saltLength};
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
    return signData(f, s, key, mech, Bytes{1, 2, 3});
}

// Salt lengths past int used to be cut (2^32 + 32 signed with 32) or turned into OpenSSL's
// special values (0xFFFFFFFF: "the digest's length").
TEST_F(TokenMechanismTest, PssSaltLengthsBeyondIntAreRefused) {
    start();
    CK_ULONG bits = 2048;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(m_f->C_GenerateKeyPair(m_s, &gen, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
    EXPECT_EQ(pssSign(m_f, m_s, priv, 32), CKR_OK);
    for (const unsigned long long salt : {0x80000000ULL, 0xFFFFFFFFULL, 0x100000020ULL}) {
        if (salt > static_cast<unsigned long long>(static_cast<CK_ULONG>(-1))) {
            continue;
        }
        EXPECT_EQ(pssSign(m_f, m_s, priv, static_cast<CK_ULONG>(salt)), CKR_MECHANISM_PARAM_INVALID)
            << salt;
    }
}

// P-521: the mechanism advertises 521 bits; its 133-byte point needs DER's long length form.
// The signature is checked by OpenSSL on the point read back from the token.
TEST_F(TokenMechanismTest, P521KeysGenerateAndSignatureVerifiesWithOpenssl) {
    start();
    const Bytes params = oidDer("1.3.132.0.35");
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pubT[] = {
        {CKA_EC_PARAMS, const_cast<unsigned char*>(params.data()), params.size()},
        {CKA_VERIFY, &yes, 1}};
    CK_ATTRIBUTE privT[] = {{CKA_SIGN, &yes, 1}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(m_f->C_GenerateKeyPair(m_s, &gen, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
    const Bytes point = attribute(m_s, pub, CKA_EC_POINT);
    ASSERT_EQ(point.size(), 3u + 133u);
    EXPECT_EQ(point[0], 0x04);
    EXPECT_EQ(point[1], 0x81);
    EXPECT_EQ(point[2], 133);
    EXPECT_EQ(point[3], 0x04);

    unsigned char digest[64];
    const unsigned char message[] = "P-521";
    SHA512(message, sizeof message, digest);
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(m_f->C_SignInit(m_s, &mech, priv), CKR_OK);
    Bytes sig(132);
    CK_ULONG len = sig.size();
    ASSERT_EQ(m_f->C_Sign(m_s, digest, sizeof digest, sig.data(), &len), CKR_OK);
    ASSERT_EQ(len, 132u);
    ASSERT_EQ(m_f->C_VerifyInit(m_s, &mech, pub), CKR_OK);
    EXPECT_EQ(m_f->C_Verify(m_s, digest, sizeof digest, sig.data(), len), CKR_OK);

    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "P-521", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data() + 3, 133);
    OSSL_PARAM* ossl = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fromData), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, ossl), 1);
    ECDSA_SIG* der = ECDSA_SIG_new();
    ECDSA_SIG_set0(der, BN_bin2bn(sig.data(), 66, nullptr),
                   BN_bin2bn(sig.data() + 66, 66, nullptr));
    unsigned char* encoded = nullptr;
    const int encodedLen = i2d_ECDSA_SIG(der, &encoded);
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(verify), 1);
    EXPECT_EQ(EVP_PKEY_verify(verify, encoded, encodedLen, digest, sizeof digest), 1);
    EVP_PKEY_CTX_free(verify);
    OPENSSL_free(encoded);
    ECDSA_SIG_free(der);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(ossl);
    OSSL_PARAM_BLD_free(bld);
}

}  // namespace
}  // namespace softtoken_test
