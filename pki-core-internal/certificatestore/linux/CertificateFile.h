// One file of a certificate store folder as the stores read it: a regular file (links followed),
// opened without blocking on a pipe and read up to a bound (tv/safe_files.h); its certificates
// taken PEM block by PEM block, so that a damaged block costs only itself, or else the whole file
// as one DER certificate. CertificateFileCache keeps what was read; CertificateSystemStoreImpl
// lists it.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "tv/openssl_handles.h"

namespace CertificateStore {

// What tells one state of a file from the next: a write changes its size or times, a
// replacement its inode, a change of mode or owner its change time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    static FileIdentity of(const struct stat& info);
    bool operator==(const FileIdentity& other) const;
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The largest store file read; a system CA bundle of every root is some hundred KiB.
constexpr size_t kLargestCertificateFile = 4 * 1024 * 1024;

struct CertificateFile {
    enum class Shape {
        certificates,  // read; `certificates` may be empty
        notAFile,      // a folder, pipe, socket or device by the time it was opened: not read
        tooLarge,      // over kLargestCertificateFile: not read
        unreadable,    // could not be opened or read: `readError`
    };
    Shape shape = Shape::certificates;
    int readError = 0;                                   // errno
    FileIdentity identity;                               // of the file read (Shape::certificates)
    std::vector<openssl::X509Ptr> certificates;          // in file order
    std::vector<std::array<unsigned char, 20>> digests;  // their SHA-1, in the same order
    std::vector<size_t> skippedBlocks;  // numbers (from 1) of PEM blocks that held none
    unsigned long parseError = 0;       // OpenSSL's reason when the file held no certificate
};

// Throws OpensslException only when OpenSSL runs out of memory; everything a file can hold, and
// every failure to read it, is in the result.
CertificateFile readCertificateFile(const std::string& path);

}  // namespace CertificateStore
