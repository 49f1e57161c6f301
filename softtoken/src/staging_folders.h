// The token root's staging folders: softtoken-util makes a new token aside, in a folder of the root
// named ".creating-" and six random characters, and moves it into its slot whole, so that no
// program sees a token half made. A command killed meanwhile leaves its staging folder behind; the
// next command or module start removes it. A command holds the root's lock shared while its
// staging folder exists, so only folders that no command is at work in are removed.
#pragma once

#include <string>

namespace softtoken {

// The shared lock on "<root>/.lock" of a command that stages a token. Throws StorageError.
class StagingLock final {
public:
    explicit StagingLock(const std::string& root);
    ~StagingLock();
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;

private:
    int m_fd = -1;
};

// A new, empty staging folder in the root (the caller holds a StagingLock). Throws
// std::runtime_error.
std::string makeStagingFolder(const std::string& root);

// Removes the staging folders that killed commands left, when no command holds a StagingLock: a
// folder of a staging folder's name that holds anything but a token's files is someone else's,
// and stays. Never waits; does nothing when the root is missing or cannot be locked or written.
void removeStagingLeftovers(const std::string& root);

}  // namespace softtoken
