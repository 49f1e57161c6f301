// File helpers for token storage: private folders (0700), atomic private files (0600), and an
// advisory lock that serialises writers of one token across processes.
#pragma once

#include <string>
#include <vector>

#include "bytes.h"

namespace softtoken {

// Creates the folder and its missing parents with mode 0700. Throws std::runtime_error.
void makePrivateDirs(const std::string& path);
bool isDirectory(const std::string& path);
bool fileExists(const std::string& path);
// Writes to a temporary file (0600) beside the target and renames it over the target.
void writeFileAtomic(const std::string& path, const Bytes& data);
// Throws std::runtime_error when the file cannot be read.
Bytes readFile(const std::string& path);
// Names (not paths) of the entries of a folder, without "." and "..", sorted.
std::vector<std::string> listFolder(const std::string& path);
void removeTree(const std::string& path);
// Nanosecond modification time, 0 when absent.
long long modificationTime(const std::string& path);

// flock() on "<folder>/.lock" for the life of the object.
class FolderLock final {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int m_fd = -1;
};

}  // namespace softtoken
