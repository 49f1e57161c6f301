/*
 * Runs a test body in a forked child and brings its verdict back through a pipe: the text the body
 * returns, with exit status 2 marking a skip. Inside that child the other helpers make storage
 * fail for real. One gives the child its own mount namespace and mounts a size-limited tmpfs. The
 * others take away write or read access, which under root means handing the folder to nobody and
 * dropping to that user. Their errors come back as text, prefixed with kSkip when the system
 * cannot set the failure up, so runInChild comes first and the setup helpers run inside its body.
 */
#include "failing_storage.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace softtoken_test {

namespace {

// Opens only an existing file (no O_CREAT) and writes the text in one call, true only if every
// byte went out; the /proc map files take their content in a single write, so a short write counts
// as failure.
bool writeText(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool good = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return good;
}

// A mount namespace of the child's own: directly as root, else inside a user namespace that
// maps the caller to root.
std::string enterOwnMounts() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("unshare: ") + std::strerror(errno);
        }
        // Writing deny here is what lets an unprivileged process write gid_map next; the result is
        // not checked.
        writeText("/proc/self/setgroups", "deny");
        // Maps only id 0 inside to the caller's ids outside, one id each: for uid 1000 the line is
        // "0 1000 1".
        if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
            return "cannot map the user";
        }
    } else if (unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Makes every mount below the root private, recursively, so the tmpfs mounted later stays in
    // this namespace and never shows in the parent's.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("private mounts: ") + std::strerror(errno);
    }
    return "";
}

// Loops over partial writes; on an error or a zero return it stops silently, so the parent may
// read a truncated report.
void writeAllTo(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ChildOutcome runInChild(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) {
        return ChildOutcome{false, "pipe failed"};
    }
    // Flushes all stdio buffers before forking, else the child inherits unwritten output and the
    // same text could appear twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return ChildOutcome{false, "fork failed"};
    }
    // The child never returns: an exception from body becomes the report, and _exit skips atexit
    // handlers and stdio flushing.
    if (pid == 0) {
        close(fds[0]);
        std::string failures;
        try {
            failures = body();
        } catch (const std::exception& e) {
            failures = std::string("exception: ") + e.what();
        }
        writeAllTo(fds[1], failures);
        // rfind at position 0 is a prefix test: a report starting with "skip: " exits with 2,
        // anything else with 0, empty or not.
        _exit(failures.rfind(kSkip, 0) == 0 ? 2 : 0);
    }
    // The parent closes its write end so that read sees end of file once the child's copy closes
    // at exit.
    close(fds[1]);
    std::string text;
    char buffer[512];
    // Reads to end of file, retrying reads interrupted by a signal; any other error ends the loop
    // with what arrived so far.
    for (;;) {
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    // Reaps the child only after the pipe is drained, so a long report cannot block the child on a
    // full pipe; retries on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildOutcome outcome;
    // Exit 2 is a skip carrying its reason; a signal or any other nonzero exit replaces the report
    // with the raw status; exit 0 passes the report through, empty meaning pass.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        outcome.skipped = true;
        outcome.failures = text;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.failures = "the child ended abnormally (status " + std::to_string(status) + ")";
    } else {
        outcome.failures = text;
    }
    return outcome;
}

// Getting no namespace is a skip, while failing to mount inside one is a real failure; bytes 65536
// gives the options "size=65536,mode=0700".
std::string mountSmallDisk(const std::string& path, size_t bytes) {
    const std::string problem = enterOwnMounts();
    if (!problem.empty()) {
        return kSkip + problem;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    return "";
}

namespace {

// Root reads and writes anywhere: the folder goes to nobody (but the file kept, when one is
// named), and so does this child, which then reads and writes the folder with the folder's mode.
std::string becomeNobodyOwning(const std::string& parent, const std::string& folder,
                               mode_t folderMode, const std::string& kept = "") {
    namespace fs = std::filesystem;
    constexpr uid_t kNobody = 65534;
    // lchown changes links themselves, not their targets; results are not checked, and the kept
    // file stays root's so nobody cannot read it.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.path().string() != kept) {
            lchown(entry.path().c_str(), kNobody, kNobody);
        }
    }
    // Ownership and modes change while still root, and groups and gid are dropped before setuid,
    // after which they could no longer change; parent's 0711 lets nobody pass through without
    // listing it.
    if (chown(folder.c_str(), kNobody, kNobody) != 0 || chmod(parent.c_str(), 0711) != 0 ||
        chmod(folder.c_str(), folderMode) != 0 || setgroups(0, nullptr) != 0 ||
        setgid(kNobody) != 0 || setuid(kNobody) != 0) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
    }
    // Checked as nobody after the switch: if token.json cannot be read, the setup cannot work
    // here, so the result is a skip.
    if (access((folder + "/token.json").c_str(), R_OK) != 0) {
        return std::string(kSkip) + "another user cannot reach the test folder";
    }
    return "";
}

}  // namespace

// File modes do not stop root, so under root the child hands the folder to nobody and becomes
// nobody; otherwise the caller owns it and 0500 alone denies writes.
std::string makeUnwritable(const std::string& parent, const std::string& folder) {
    if (geteuid() == 0) {
        return becomeNobodyOwning(parent, folder, 0500);
    }
    return chmod(folder.c_str(), 0500) == 0 ? "" : std::string("chmod: ") + std::strerror(errno);
}

std::string makeUnreadable(const std::string& parent, const std::string& folder,
                           const std::string& file) {
    // Under root the file gets 0600 and stays root's, so nobody cannot read it while the folder
    // becomes nobody's with 0700; otherwise mode 0 stops the owning caller.
    if (chmod(file.c_str(), geteuid() == 0 ? 0600 : 0) != 0) {
        return std::string("chmod: ") + std::strerror(errno);
    }
    return geteuid() == 0 ? becomeNobodyOwning(parent, folder, 0700, file) : "";
}

// Writes zeroed 4096-byte blocks, halving the size after each failed write: 4096, 2048, ..., 1,
// then 0 ends the loop, so the last free bytes are taken too; 64u << 20 is 67108864 bytes.
void fillDisk(const std::string& folder) {
    const std::string path = folder + "/filler";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::vector<char> block(4096, 0);
    size_t size = block.size();
    size_t total = 0;
    // Bounded, so that a mistake never fills a real disk.
    while (size > 0 && total < (64u << 20)) {
        const ssize_t n = write(fd, block.data(), size);
        if (n <= 0) {
            size /= 2;  // down to the last byte
        } else {
            total += static_cast<size_t>(n);
        }
    }
    close(fd);
}

// For example "C_Login", 0xa0 and 0 give "C_Login: got 0xa0, want 0x0" plus a newline; snprintf
// cuts anything past 199 characters.
std::string expectRv(const std::string& what, unsigned long got, unsigned long want) {
    if (got == want) {
        return "";
    }
    char line[200];
    std::snprintf(line, sizeof line, "%s: got 0x%lx, want 0x%lx\n", what.c_str(), got, want);
    return line;
}

}  // namespace softtoken_test
