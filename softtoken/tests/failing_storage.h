// Real storage failures for the software token's tests, made in a child process so that they end
// with it: a full disk (a small tmpfs in a mount namespace of the child's own) and a token folder
// the token may not write (mode 0500, seen as another user when the tests run as root, whom file
// modes do not stop). Used by the storage-failure tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace softtoken_test {

struct ChildOutcome {
    bool skipped = false;  // the system cannot make the failure here (the reason in failures)
    std::string failures;  // what the body found wrong; empty when everything held
};

// Runs body in a forked child; body returns what it found wrong (empty when all held), or
// kSkip + a reason. The child ends with _exit, never returning into the test.
ChildOutcome runInChild(const std::function<std::string()>& body);
constexpr const char* kSkip = "skip: ";

// In such a child: a tmpfs of the given size over path, in a mount namespace of the child's own
// ("" or why not).
std::string mountSmallDisk(const std::string& path, size_t bytes);
// In such a child: the folder (mode 0500) may be read but not written, and the child is a user
// whom that stops ("" or why not). parent is the test's own folder, opened for that user to pass.
std::string makeUnwritable(const std::string& parent, const std::string& folder);
// In such a child: the token folder stays the child's to write, but one file in it may not be
// read (mode 0000; seen as another user when the tests run as root, the file left root's) ("" or
// why not).
std::string makeUnreadable(const std::string& parent, const std::string& folder,
                           const std::string& file);
// Fills the file system of folder until no byte is left (at most 64 MiB).
void fillDisk(const std::string& folder);

// "" when got == want, else a line naming the step and both values.
std::string expectRv(const std::string& what, unsigned long got, unsigned long want);

}  // namespace softtoken_test
