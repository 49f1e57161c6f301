// The PIN cache on real files: file format (read by Python's xml.etree), sealing under the
// per-user key, damaged files, pipes and oversized files in its places, two processes at once,
// a hold across operations, and a writer killed mid-write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EmptyPinCache.h"
#include "Exception.h"
#include "PinCache.h"
#include "support/test_util.h"

namespace {

constexpr const char* kMutex = "tvplugin-pcache-test";

unsigned modeOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string sourceDir() {
    const char* dir = std::getenv("TV_SOURCE_DIR");
    return dir != nullptr ? dir : ".";
}

// Runs the outside XML reader over the cache file; the serials it saw, or its complaint.
coretest::RunResult pythonCheck(const std::string& file, const std::vector<std::string>& pairs) {
    std::string command = "/usr/bin/python3 '" + sourceDir() +
                          "/pki-core-internal/tests/pin_cache_check.py' '" + file + "'";
    for (const std::string& pair : pairs) {
        command += " '" + pair + "'";
    }
    return coretest::runCommand(command);
}

class PinCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = coretest::makeTestFolder("pincache");
        ASSERT_FALSE(m_root.empty());
        m_folder = m_root + "/Quorvex";
        m_file = m_folder + "/pcache";
    }
    void TearDown() override { coretest::run("rm -rf '" + m_root + "'"); }

    std::string m_root;
    std::string m_folder;
    std::string m_file;
};

std::string loaded(PinCacheBase& cache, const std::string& id) {
    const boost::optional<tv::SecureString> pin = cache.load(id);
    return pin ? std::string(pin->data(), pin->size()) : "<none>";
}

// Runs `step` on a thread of its own and fails when it has not returned by a generous deadline;
// a step stuck opening the pipe at `pipe` is then set free: the pipe gets both its ends for a
// moment, which ends the wait of either kind of open, and a read after it finds the end.
// Exceptions of the step come out of the returned future.
std::future<void> runUnblocked(const std::string& pipe, const std::function<void()>& step) {
    std::packaged_task<void()> task(step);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the pipe " << pipe;
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            const int both = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (both >= 0) {
                ::close(both);
            }
        }
    }
    runner.join();
    return done;
}

}  // namespace

TEST_F(PinCacheTest, EmptyFileThenSavesAndRemoves) {
    PinCache cache(m_folder, kMutex);
    EXPECT_EQ(modeOf(m_folder), 0700u);
    EXPECT_EQ(modeOf(m_file), 0600u);
    EXPECT_EQ(coretest::readText(m_file), "");
    EXPECT_EQ(loaded(cache, "SN-1"), "<none>");
    EXPECT_FALSE(cache.remove("SN-1"));
    EXPECT_EQ(coretest::readText(m_file), "");  // nothing to remove, nothing written

    cache.save("SN-1", tv::SecureString("first-pin"));
    cache.save("SN-1", tv::SecureString("later-pin"));
    cache.save("SN-2", tv::SecureString(""));
    EXPECT_EQ(loaded(cache, "SN-1"), "later-pin");
    EXPECT_EQ(loaded(cache, "SN-2"), "");
    EXPECT_EQ(PinCache::readCache(m_file).size(), 2u);
    EXPECT_EQ(modeOf(m_file), 0600u);
    EXPECT_EQ(modeOf(m_folder + "/pcache.key"), 0600u);
    EXPECT_EQ(modeOf(m_folder + std::string("/") + kMutex + ".lock"), 0600u);

    EXPECT_TRUE(cache.remove("SN-1"));
    EXPECT_FALSE(cache.remove("SN-1"));
    EXPECT_EQ(loaded(cache, "SN-1"), "<none>");
    EXPECT_EQ(loaded(cache, "SN-2"), "");
}

// Devices of other processes tell by the revision alone that the cache was written: every write
// changes it, also writes one after another in one clock tick that leave the same size.
TEST_F(PinCacheTest, EveryWriteAndOnlyAWriteChangesTheRevision) {
    PinCache cache(m_folder, kMutex);
    PinCache other(m_folder, kMutex);
    std::set<std::string> seen = {cache.revision()};
    EXPECT_EQ(other.revision(), cache.revision());
    const std::function<void()> writes[] = {
        [&] { cache.save("SN-1", tv::SecureString("1111")); },
        [&] { other.save("SN-1", tv::SecureString("2222")); },
        [&] { cache.save("SN-1", tv::SecureString("1111")); },
        [&] { other.remove("SN-1"); },
        [&] { cache.save("SN-1", tv::SecureString("1111")); },
        [&] { cache.remove("SN-1"); },
    };
    for (const auto& write : writes) {
        const std::string before = cache.revision();
        loaded(other, "SN-1");
        other.remove("SN-9");
        EXPECT_EQ(cache.revision(), before);  // reads and removals of nothing write nothing
        write();
        EXPECT_TRUE(seen.insert(cache.revision()).second) << seen.size();
    }
}

TEST_F(PinCacheTest, FileIsTheArchiveAndHoldsNoPinInAnyEncoding) {
    PinCache cache(m_folder, kMutex);
    const std::vector<std::pair<std::string, std::string>> pins = {
        {"SERIAL-A", "12345678"},
        {"SERIAL-B", "87654321"},
        {"SERIAL-C", "пароль-007"},
        {"SERIAL-D", "12345678"},
        {"SERIAL-E", "a much longer PIN of forty-one characters"}};
    std::vector<std::string> pairs;
    for (const auto& [id, pin] : pins) {
        cache.save(id, tv::SecureString(pin));
        pairs.push_back(id + "=" + pin);
    }
    const coretest::RunResult check = pythonCheck(m_file, pairs);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "SERIAL-A\nSERIAL-B\nSERIAL-C\nSERIAL-D\nSERIAL-E\n");
    const std::string text = coretest::readText(m_file);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>", 0), 0u);
    EXPECT_NE(text.find("<!DOCTYPE boost_serialization>"), std::string::npos);
    EXPECT_NE(text.find("<kVersion>1</kVersion>"), std::string::npos);
    // The same PIN under two serials gives two unrelated values; lengths do not follow the PINs.
    const PinCache::Entries entries = PinCache::readCache(m_file);
    EXPECT_NE(entries.at("SERIAL-A"), entries.at("SERIAL-D"));
    EXPECT_EQ(entries.at("SERIAL-A").size(), entries.at("SERIAL-C").size());
    for (const auto& [id, pin] : pins) {
        EXPECT_EQ(loaded(cache, id), pin);
    }
}

TEST_F(PinCacheTest, ValuesOpenOnlyUnderTheirOwnersKeyAndSerial) {
    const std::string other = m_root + "/OtherUser";
    PinCache mine(m_folder, kMutex);
    PinCache theirs(other, kMutex);
    mine.save("SN-MINE", tv::SecureString("my-secret-pin"));
    theirs.save("SN-THEIRS", tv::SecureString("their-pin"));

    // The other user's key cannot open my file.
    coretest::writeText(other + "/pcache", coretest::readText(m_file));
    EXPECT_EQ(loaded(theirs, "SN-MINE"), "<none>");
    // Nor can my file alone, without my key.
    coretest::run("cp '" + m_folder + "/pcache.key' '" + m_root + "/key.saved' && rm '" + m_folder +
                  "/pcache.key'");
    EXPECT_EQ(loaded(mine, "SN-MINE"), "<none>");
    coretest::run("cp '" + m_root + "/key.saved' '" + m_folder + "/pcache.key'");
    EXPECT_EQ(loaded(mine, "SN-MINE"), "my-secret-pin");

    // A value moved to another serial, or changed, does not open.
    mine.save("SN-OTHER", tv::SecureString("other-pin"));
    PinCache::Entries entries = PinCache::readCache(m_file);
    std::swap(entries["SN-MINE"], entries["SN-OTHER"]);
    PinCache::writeCache(m_file, entries);
    EXPECT_EQ(loaded(mine, "SN-MINE"), "<none>");
    EXPECT_EQ(loaded(mine, "SN-OTHER"), "<none>");
    entries = PinCache::readCache(m_file);
    std::string& value = entries["SN-MINE"];
    value[20] = value[20] == 'A' ? 'B' : 'A';
    entries["SN-OTHER"] = "not base64!";
    PinCache::writeCache(m_file, entries);
    EXPECT_EQ(loaded(mine, "SN-MINE"), "<none>");
    EXPECT_EQ(loaded(mine, "SN-OTHER"), "<none>");
}

TEST_F(PinCacheTest, DamagedFileReadsEmptyAndTheNextSaveReplacesIt) {
    PinCache cache(m_folder, kMutex);
    cache.save("SN-1", tv::SecureString("11112222"));
    const std::string good = coretest::readText(m_file);
    const std::string damaged[] = {
        "garbage that is not XML",
        good.substr(0, good.size() / 2),
        std::string(64, '\0'),
        "<?xml version=\"1.0\"?><boost_serialization signature=\"serialization::archive\" "
        "version=\"18\"><kVersion>1</kVersion><pins><count>5</count></pins></boost_serialization>",
        "<?xml version=\"1.0\"?><other/>",
    };
    for (const std::string& content : damaged) {
        coretest::writeText(m_file, content);
        EXPECT_TRUE(PinCache::readCache(m_file).empty());
        EXPECT_EQ(loaded(cache, "SN-1"), "<none>");
        EXPECT_FALSE(cache.remove("SN-1"));
        cache.save("SN-2", tv::SecureString("33334444"));
        EXPECT_EQ(loaded(cache, "SN-2"), "33334444");
    }
    // Random damage anywhere never lets anything but the family's errors out.
    std::mt19937 random(20240101);
    for (int round = 0; round < 300; ++round) {
        std::string content = good;
        for (int flips = 1 + round % 4; flips > 0; --flips) {
            content[random() % content.size()] = static_cast<char>(random());
        }
        coretest::writeText(m_file, content);
        try {
            loaded(cache, "SN-1");
        } catch (const Exception& e) {
            EXPECT_EQ(e.errorCode(), 11);
        }
    }
}

// A file cut short at any byte reads as its PIN or as no PIN; the reader never ends the
// process (Boost's archive throws from its destructor when the closing tag is missing).
TEST_F(PinCacheTest, AFileCutAnywhereReadsAsItsPinOrNone) {
    PinCache cache(m_folder, kMutex);
    cache.save("SN-1", tv::SecureString("31313131"));
    const std::string good = coretest::readText(m_file);
    for (size_t cut = 0; cut <= good.size(); ++cut) {
        coretest::writeText(m_file, good.substr(0, cut));
        const std::string pin = loaded(cache, "SN-1");
        EXPECT_TRUE(pin == "<none>" || pin == "31313131") << cut << ": " << pin;
    }
    // All the cache needs ends with the map.
    coretest::writeText(m_file, good.substr(0, good.find("</pins>") + 7));
    EXPECT_EQ(loaded(cache, "SN-1"), "31313131");
}

TEST_F(PinCacheTest, AnotherFormatVersionIsRefusedUntilASaveReplacesIt) {
    PinCache cache(m_folder, kMutex);
    cache.save("SN-1", tv::SecureString("55556666"));
    std::string text = coretest::readText(m_file);
    text.replace(text.find("<kVersion>1<"), 12, "<kVersion>2<");
    coretest::writeText(m_file, text);
    EXPECT_THROW(cache.load("SN-1"), InternalErrorException);
    EXPECT_THROW(cache.remove("SN-1"), InternalErrorException);
    EXPECT_EQ(coretest::readText(m_file), text);
    cache.save("SN-2", tv::SecureString("x"));
    EXPECT_EQ(PinCache::readCache(m_file).size(), 1u);
    EXPECT_EQ(loaded(cache, "SN-2"), "x");
}

// Something other than a file at the cache's path is never followed or read; a save puts a
// file in its place.
TEST_F(PinCacheTest, ALinkOrFolderInTheFilesPlaceIsReplacedBySave) {
    PinCache cache(m_folder, kMutex);
    const struct {
        const char* damage;
        const char* command;
        const char* kept;  // what stays untouched afterwards
    } rows[] = {
        {"link", "echo outside > '{o}' && ln -s '{o}' '{f}'", "cat '{o}'"},
        {"dangling link", "ln -s '{o}' '{f}'", "test ! -e '{o}' && echo none"},
        {"empty folder", "mkdir '{f}'", "test ! -e '{f}.damaged' && echo none"},
        // Moved aside, not deleted.
        {"folder with a file", "mkdir '{f}' && echo kept > '{f}/kept'",
         "cat '{f}/kept' 2>/dev/null || cat '{f}.damaged/kept'"},
        {"pipe", "mkfifo '{f}'", "echo none"},
    };
    const auto expand = [this](std::string command) {
        for (size_t at = command.find('{'); at != std::string::npos; at = command.find('{', at)) {
            command.replace(at, 3, command[at + 1] == 'f' ? m_file : m_root + "/outside");
        }
        return command;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.damage);
        const std::string kept = expand(row.kept);
        ASSERT_EQ(coretest::runCommand(expand("rm -rf '{f}' '{f}.damaged' '{o}' && ") +
                                       expand(row.command) + " && " + kept)
                      .status,
                  0);
        const std::string before = coretest::run(kept);
        EXPECT_THROW(cache.load("SN-1"), InternalErrorException);
        EXPECT_THROW(cache.remove("SN-1"), InternalErrorException);
        cache.save("SN-1", tv::SecureString("12121212"));
        EXPECT_EQ(loaded(cache, "SN-1"), "12121212");
        EXPECT_EQ(modeOf(m_file), 0600u);
        EXPECT_EQ(coretest::run(kept), before);
    }
}

// A pipe at the cache's or the key's path blocks no operation, not even the cache's start: it is
// a damaged file, reported by load, and the next save puts a file in its place.
TEST_F(PinCacheTest, APipeAtTheFileOrKeyBlocksNothing) {
    const std::string key = m_folder + "/pcache.key";
    {
        PinCache cache(m_folder, kMutex);
        cache.save("SN-OLD", tv::SecureString("00001111"));
    }
    for (const std::string& pipe : {m_file, key}) {
        SCOPED_TRACE(pipe);
        ASSERT_EQ(coretest::runCommand("rm -f '" + pipe + "' && mkfifo '" + pipe + "'").status, 0);
        std::unique_ptr<PinCache> cache;
        runUnblocked(pipe, [&]() { cache = std::make_unique<PinCache>(m_folder, kMutex); }).get();
        ASSERT_TRUE(cache);
        EXPECT_THROW(runUnblocked(pipe, [&]() { cache->load("SN-OLD"); }).get(),
                     InternalErrorException);
        runUnblocked(pipe, [&]() { cache->save("SN-NEW", tv::SecureString("22223333")); }).get();
        EXPECT_TRUE(isRegularFile(pipe));
        EXPECT_EQ(modeOf(pipe), 0600u);
        EXPECT_EQ(loaded(*cache, "SN-NEW"), "22223333");
        // Nothing sealed under the lost file or key opens again.
        EXPECT_EQ(loaded(*cache, "SN-OLD"), "<none>");
        cache->save("SN-OLD", tv::SecureString("00001111"));
    }
}

// A file larger than any cache is refused as a damaged one without being read, and the cache
// never writes one.
TEST_F(PinCacheTest, AFileLargerThanAnyCacheIsRefusedAndNeverWritten) {
    PinCache cache(m_folder, kMutex);
    ASSERT_EQ(::truncate(m_file.c_str(), static_cast<off_t>(PinCache::kMaxFileSize + 1)), 0);
    EXPECT_THROW(cache.load("SN-1"), InternalErrorException);
    EXPECT_THROW(cache.remove("SN-1"), InternalErrorException);
    cache.save("SN-1", tv::SecureString("44445555"));
    EXPECT_EQ(loaded(cache, "SN-1"), "44445555");

    // PINs no token takes, to fill the file in a few saves: the save that would pass the bound
    // is refused and the file keeps what it had.
    const tv::SecureString longPin(std::string(60000, '7'));
    int saved = 0;
    for (; saved < 100; ++saved) {
        try {
            cache.save("LONG-" + std::to_string(saved), longPin);
        } catch (const CannotSavePinInCacheException&) {
            break;
        }
    }
    EXPECT_GT(saved, 5);
    EXPECT_LT(saved, 100);
    EXPECT_LE(coretest::readText(m_file).size(), PinCache::kMaxFileSize);
    EXPECT_EQ(loaded(cache, "SN-1"), "44445555");
    EXPECT_EQ(loaded(cache, "LONG-" + std::to_string(saved - 1)), std::string(60000, '7'));
    EXPECT_EQ(loaded(cache, "LONG-" + std::to_string(saved)), "<none>");
}

TEST_F(PinCacheTest, TwoProcessesSavingAtOnceBothSurvive) {
    { PinCache(m_folder, kMutex).save("SN-0", tv::SecureString("00000000")); }
    constexpr int kProcesses = 3;
    constexpr int kSaves = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                PinCache cache(m_folder, kMutex);
                for (int i = 0; i < kSaves; ++i) {
                    cache.save("P" + std::to_string(p) + "-" + std::to_string(i),
                               tv::SecureString("pin-" + std::to_string(p * 100 + i)));
                }
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    PinCache cache(m_folder, kMutex);
    EXPECT_EQ(PinCache::readCache(m_file).size(), 1u + kProcesses * kSaves);
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kSaves; ++i) {
            EXPECT_EQ(loaded(cache, "P" + std::to_string(p) + "-" + std::to_string(i)),
                      "pin-" + std::to_string(p * 100 + i));
        }
    }
}

// A hold keeps the user's lock, through the cache's own operations and nested holds, until its
// last release: another process (here one that only tries the lock) finds it taken until then.
TEST_F(PinCacheTest, AHoldKeepsOtherProcessesOutUntilItsLastRelease) {
    PinCache cache(m_folder, kMutex);
    const auto anotherProcessGetsTheLock = [&] {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = ::open((m_folder + "/" + kMutex + ".lock").c_str(), O_RDWR | O_CLOEXEC);
            _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
        }
        int status = -1;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_TRUE(anotherProcessGetsTheLock());
    cache.lock();
    cache.lock();
    cache.save("SN-1", tv::SecureString("11111111"));
    EXPECT_EQ(loaded(cache, "SN-1"), "11111111");
    cache.unlock();
    EXPECT_FALSE(anotherProcessGetsTheLock());
    cache.unlock();
    EXPECT_TRUE(anotherProcessGetsTheLock());
}

TEST_F(PinCacheTest, WriterStoppedMidWriteLeavesTheOldContent) {
    PinCache cache(m_folder, kMutex);
    for (int i = 0; i < 5; ++i) {
        cache.save("SN-" + std::to_string(i), tv::SecureString("old-pin-" + std::to_string(i)));
    }
    const std::string before = coretest::readText(m_file);
    // The child may write only a few hundred bytes: killed by SIGXFSZ inside the write, or, with
    // that signal ignored, refused with EFBIG.
    for (const bool ignoreSignal : {false, true}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignoreSignal) {
                signal(SIGXFSZ, SIG_IGN);
            }
            const rlimit limit = {300, 300};
            setrlimit(RLIMIT_FSIZE, &limit);
            try {
                PinCache(m_folder, kMutex).save("SN-NEW", tv::SecureString("new-pin"));
            } catch (const Exception& e) {
                _exit(e.errorCode());
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (ignoreSignal) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 11) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        }
        EXPECT_EQ(coretest::readText(m_file), before);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(loaded(cache, "SN-" + std::to_string(i)), "old-pin-" + std::to_string(i));
        }
    }
    cache.save("SN-NEW", tv::SecureString("new-pin"));
    EXPECT_EQ(loaded(cache, "SN-NEW"), "new-pin");
    // The dead writer's leftover is gone.
    EXPECT_EQ(coretest::run("ls -A '" + m_folder + "' | grep -c '^pcache.tmp' || true"), "0\n");
}

// No file of this process may grow past `room` bytes while it lives: the cache's disk is full, or
// smaller than a file on it (the signal that the limit raises ignored, so a write is refused with
// EFBIG instead).
class NoRoom {
public:
    explicit NoRoom(rlim_t room = 0) : m_signal(signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &m_limit);
        const rlimit none = {room, m_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoRoom() {
        setrlimit(RLIMIT_FSIZE, &m_limit);
        signal(SIGXFSZ, m_signal);
    }

private:
    sighandler_t m_signal;
    rlimit m_limit{};
};

// A PIN the token refused must never be tried again, but a full disk keeps it in the file: this
// process reads it as gone, and writes it out at its first look at the cache that finds room. A
// value another process saves since holds again.
TEST_F(PinCacheTest, APinItCannotForgetIsGoneHereAndLeavesTheFileWhenThereIsRoom) {
    PinCache cache(m_folder, kMutex);
    PinCache other(m_folder, kMutex);  // as another process reads the file
    cache.save("SN-1", tv::SecureString("1111"));
    cache.save("SN-2", tv::SecureString("2222"));
    {
        const NoRoom full;
        EXPECT_FALSE(cache.writable());
        cache.forget("SN-1", tv::SecureString("9999"));  // not its PIN: nothing to forget
        EXPECT_EQ(loaded(cache, "SN-1"), "1111");
        cache.forget("SN-1", tv::SecureString("1111"));
        EXPECT_EQ(loaded(cache, "SN-1"), "<none>");
        EXPECT_EQ(loaded(other, "SN-1"), "1111");
        EXPECT_THROW(cache.save("SN-3", tv::SecureString("3333")), Exception);
        EXPECT_EQ(loaded(cache, "SN-1"), "<none>");
        EXPECT_EQ(loaded(cache, "SN-2"), "2222");
    }
    EXPECT_TRUE(cache.writable());
    EXPECT_EQ(coretest::run("ls -A '" + m_folder + "' | grep -c '^pcache.tmp' || true"), "0\n");
    EXPECT_EQ(loaded(cache, "SN-2"), "2222");
    EXPECT_EQ(loaded(other, "SN-1"), "<none>");
    EXPECT_EQ(PinCache::readCache(m_file).size(), 1u);

    {
        const NoRoom full;
        cache.forget("SN-2", tv::SecureString("2222"));
    }
    other.save("SN-2", tv::SecureString("2223"));
    EXPECT_EQ(loaded(cache, "SN-2"), "2223");
}

// A cache file of any size, on a disk smaller than it, blocks no save: it is replaced by a cache
// within the cache's own bound, and the check that a save can be made neither reads it nor takes
// memory or room by its size.
TEST_F(PinCacheTest, AFileOfAnySizeIsReplacedOnADiskSmallerThanIt) {
    for (const off_t size : {off_t{1} << 30, off_t{1} << 40}) {
        SCOPED_TRACE(size);
        PinCache cache(m_folder, kMutex);
        ASSERT_EQ(::truncate(m_file.c_str(), size), 0);  // sparse: it takes no room
        const NoRoom small(64 * 1024);
        EXPECT_TRUE(cache.writable());
        cache.save("SN-1", tv::SecureString("11112222"));
        EXPECT_EQ(loaded(cache, "SN-1"), "11112222");
        EXPECT_LT(coretest::readText(m_file).size(), 1024u);
    }
}

// Whatever is in the file's place, with room or without, the cache says it can be written exactly
// when a save succeeds: nothing between the check and the save (a folder the save cannot move
// aside, no room for the file that takes a folder's place) lets a PIN change go ahead that the
// cache then cannot record.
TEST_F(PinCacheTest, ItSaysItCanBeWrittenExactlyWhenASaveSucceeds) {
    PinCache cache(m_folder, kMutex);
    cache.save("SN-0", tv::SecureString("00000000"));  // the key, made while there is room
    std::string otherVersion = coretest::readText(m_file);
    otherVersion.replace(otherVersion.find("<kVersion>1<"), 12, "<kVersion>2<");
    const std::string aside = m_file + ".damaged";
    const auto folderWithAFile = [](const std::string& path) {
        ::mkdir(path.c_str(), 0700);
        coretest::writeText(path + "/x", "x");
    };
    const struct {
        const char* name;
        std::function<void()> make;
        bool writable;  // with room
    } rows[] = {
        {"nothing", [] {}, true},
        {"a file", [&] { coretest::writeText(m_file, "x"); }, true},
        {"a file of another version", [&] { coretest::writeText(m_file, otherVersion); }, true},
        {"a file past the bound",
         [&] {
             coretest::writeText(m_file, "");
             ::truncate(m_file.c_str(), static_cast<off_t>(PinCache::kMaxFileSize + 1));
         },
         true},
        {"a link", [&] { ::symlink("nowhere", m_file.c_str()); }, true},
        {"a pipe", [&] { ::mkfifo(m_file.c_str(), 0600); }, true},
        {"an empty folder", [&] { ::mkdir(m_file.c_str(), 0700); }, true},
        {"a folder with a file", [&] { folderWithAFile(m_file); }, true},
        {"a folder with a file, an empty folder aside",
         [&] {
             folderWithAFile(m_file);
             ::mkdir(aside.c_str(), 0700);
         },
         true},
        {"a folder with a file, a file aside",
         [&] {
             folderWithAFile(m_file);
             coretest::writeText(aside, "x");
         },
         false},
        {"a folder with a file, a folder with a file aside",
         [&] {
             folderWithAFile(m_file);
             folderWithAFile(aside);
         },
         false},
    };
    for (const bool room : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (room ? "" : ", no room"));
            std::filesystem::remove_all(m_file);
            std::filesystem::remove_all(aside);
            row.make();
            bool says = false;
            bool took = true;
            {
                std::unique_ptr<NoRoom> full = room ? nullptr : std::make_unique<NoRoom>();
                says = cache.writable();
                try {
                    cache.save("SN-1", tv::SecureString("11112222"));
                } catch (const Exception&) {
                    took = false;
                }
            }
            EXPECT_EQ(says, took);
            EXPECT_EQ(says, room && row.writable);
        }
    }
}

// Nothing stands between a cache that says it can be written and the save: a cache file or key
// this user cannot read (left by a run as root with the user's folder) says no.
TEST_F(PinCacheTest, AFileOrKeyThisUserCannotReadIsNotWritable) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "files of another user need root";
    }
    constexpr uid_t kNobody = 65534;
    const std::string key = m_folder + "/pcache.key";
    const struct {
        const char* name;
        uid_t fileOwner;
        uid_t keyOwner;
        bool writable;
    } rows[] = {
        {"both the user's", kNobody, kNobody, true},
        {"the file root's", 0, kNobody, false},
        {"the key root's", kNobody, 0, false},
    };
    ASSERT_EQ(::chmod(m_root.c_str(), 0755), 0);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PinCache cache(m_folder, kMutex);
        cache.save("SN-1", tv::SecureString("11112222"));
        ASSERT_EQ(::chown(m_folder.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(m_file.c_str(), row.fileOwner, row.fileOwner), 0);
        ASSERT_EQ(::chown(key.c_str(), row.keyOwner, row.keyOwner), 0);
        ASSERT_EQ(::seteuid(kNobody), 0);
        const bool reachable = ::faccessat(AT_FDCWD, m_folder.c_str(), X_OK, AT_EACCESS) == 0;
        const bool writable = reachable && cache.writable();
        ASSERT_EQ(::seteuid(0), 0);
        if (!reachable) {
            GTEST_SKIP() << "the test folder is out of another user's reach";
        }
        EXPECT_EQ(writable, row.writable);
    }
}

// A disk with room for some pages but not all a save takes (the key made on the first save, the
// new file beside the old): a cache that says it can be written takes the save. The leftovers of
// killed writers give their room back first, as a save's do.
TEST_F(PinCacheTest, ACacheThatSaysItCanBeWrittenTakesTheSave) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a disk of the test's own needs root";
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const struct {
        int freePages;
        int leftoverPages;  // taken by killed writers' temporary files: the room a save needs
    } rows[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 3}};
    for (const auto& row : rows) {
        const int freePages = row.freePages;
        SCOPED_TRACE(std::to_string(freePages) + " free, " + std::to_string(row.leftoverPages) +
                     " left over");
        coretest::run("rm -rf '" + m_folder + "'");
        ASSERT_EQ(::mkdir(m_folder.c_str(), 0700), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A tmpfs of 16 pages on the folder, in a mount namespace of the child's own.
            const std::string options = "size=" + std::to_string(16 * page) + ",mode=0700";
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", m_folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
                _exit(2);
            }
            int status = 0;
            try {
                PinCache cache(m_folder, kMutex);
                for (int i = 0; i < row.leftoverPages; ++i) {
                    coretest::writeText(
                        m_folder + "/pcache.tmp-" + std::string(15, '0') + std::to_string(i),
                        std::string(static_cast<size_t>(page), 'l'));
                }
                std::vector<std::string> spare;
                for (int i = 0; i < freePages; ++i) {
                    spare.push_back(m_folder + "/spare-" + std::to_string(i));
                    coretest::writeText(spare.back(), std::string(static_cast<size_t>(page), 's'));
                }
                const int filler = ::open((m_folder + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
                const std::string block(static_cast<size_t>(page), 'f');
                while (::write(filler, block.data(), block.size()) > 0) {
                }
                ::close(filler);
                for (const std::string& path : spare) {
                    ::unlink(path.c_str());
                }
                if (cache.writable()) {
                    try {
                        cache.save("SN-1 PIN change", tv::SecureString("0123456789abcdef"));
                    } catch (const std::exception&) {
                        status = 1;
                    }
                } else if (row.leftoverPages > 0) {
                    status = 4;
                }
            } catch (...) {
                status = 3;
            }
            _exit(status);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 2) {
            GTEST_SKIP() << "no tmpfs of the test's own";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save failed after the cache said it could "
                                             "be written; 4: leftovers kept it from saying so";
    }
}

// Hosts that opened the lock before the cache's folder was deleted and hosts started after it all
// lock the one file at the lock's path, made again when no host has yet.
TEST_F(PinCacheTest, DeletingTheFolderLeavesOneLockForEveryProcess) {
    const std::string lockPath = m_folder + "/" + kMutex + ".lock";
    const auto lockedByAnother = [&] {
        const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
        const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) {
            ::close(fd);
        }
        return locked;
    };
    for (const bool hostStartedSince : {true, false}) {
        SCOPED_TRACE(hostStartedSince);
        PinCache early(m_folder, kMutex);
        coretest::run("rm -rf '" + m_folder + "'");
        std::unique_ptr<PinCache> later;
        if (hostStartedSince) {
            later = std::make_unique<PinCache>(m_folder, kMutex);
        }
        early.lock();
        EXPECT_TRUE(lockedByAnother());
        early.unlock();
        EXPECT_FALSE(lockedByAnother());
        early.save("SN-1", tv::SecureString("11112222"));
        EXPECT_EQ(loaded(later ? *later : early, "SN-1"), "11112222");
    }
}

TEST(EmptyPinCacheTest, RemembersNothing) {
    EmptyPinCache cache;
    try {
        cache.save("SN-1", tv::SecureString("1234"));
        ADD_FAILURE();
    } catch (const CannotSavePinInCacheException& e) {
        EXPECT_EQ(e.errorCode(), 90);
        EXPECT_STREQ(e.what(), "Cannot save pin in cache");
    }
    EXPECT_FALSE(cache.load("SN-1"));
    EXPECT_FALSE(cache.remove("SN-1"));
    EXPECT_TRUE(cache.writable());  // it holds nothing a change could leave stale
}
