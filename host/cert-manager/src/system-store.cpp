// Store folders: the Linux stand-in for the user's system certificate stores.
#include "system-store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "logger.h"
#include "tv/log_name.h"
#include "tv/safe_files.h"
#include "scope-guard.h"
#include "win32-exception.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultSystemCaFolder = "/etc/ssl/certs";
// Largest store file read. A certificate file is a few KiB and a system bundle some hundred; a
// larger file is no certificate file and is not read into memory.
constexpr off_t kMostFileBytes = 4 * 1024 * 1024;
constexpr const char* kMostFileText = "4 MiB";
// Refusals remembered; past it the memory starts again (and the refusals are logged again).
constexpr std::size_t kMostRemembered = 100000;

// Whether a refusal (a path and its reason) is new to this process. The stores are read at
// start-up and again for every new TLS context: the same stray file would fill the log each time.
bool firstRefusal(const std::string& path, const std::string& reason) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    const std::lock_guard<std::mutex> lock(mutex);
    if (logged.size() >= kMostRemembered) {
        logged.clear();
    }
    return logged.insert(path + '\n' + reason).second;
}

[[noreturn]] void throwSystemError(const char* file, int line, int code) {
    throw Win32Exception(file, line, static_cast<uint32_t>(code));
}

// Why a store folder's own entry cannot be read, in the words used for entries inside it.
std::string folderProblem(const std::error_code& error) {
    if (error == std::errc::not_a_directory) {
        return "not a folder";
    }
    if (error == std::errc::too_many_symbolic_link_levels) {
        return "a symbolic link loop";
    }
    return error.message();
}

// The bytes of a regular file; the system's error text when it cannot be read. Opened without
// blocking and checked after opening, so an entry that became a FIFO since it was listed is
// neither waited on nor read; a link (such as a CA folder's hash links) is followed.
std::optional<std::string> readFile(const fs::path& path, std::string& problem) {
    try {
        return tv::files::readFile(path.string(), static_cast<std::size_t>(kMostFileBytes),
                                   tv::files::Links::follow);
    } catch (const tv::files::FileError& e) {
        switch (e.problem()) {
            case tv::files::FileError::Problem::notRegular:
                problem = "not a regular file";
                break;
            case tv::files::FileError::Problem::tooLarge:
                problem = std::string("larger than ") + kMostFileText;
                break;
            default:
                problem =
                    "cannot be read (" + systemErrorText(static_cast<uint32_t>(e.error())) + ")";
        }
        return std::nullopt;
    }
}

// Why a folder entry is not a file to read: nothing for a regular file (followed through links).
std::optional<std::string> notAFile(const fs::directory_entry& entry) {
    std::error_code error;
    const fs::file_status status = entry.status(error);
    if (error) {
        if (error == std::errc::too_many_symbolic_link_levels) {
            return std::string("a symbolic link loop");
        }
        if (error == std::errc::no_such_file_or_directory) {
            return std::string("a dangling link");
        }
        return "cannot be read (" + error.message() + ")";
    }
    switch (status.type()) {
        case fs::file_type::regular:
            return std::nullopt;
        case fs::file_type::directory:
            return std::string("a folder");
        case fs::file_type::fifo:
            return std::string("a FIFO");
        case fs::file_type::not_found:
            return std::string("a dangling link");
        default:
            return std::string("not a regular file");
    }
}

}  // namespace

std::string storeFolder(const std::string& name) {
    if (const char* root = std::getenv("TV_CERT_STORE_DIR"); root != nullptr && *root) {
        return (fs::path(root) / name).string();
    }
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        config = fs::path(home) / ".config";
    } else {
        config = fs::current_path();
    }
    return (config / "tavinel" / "cert-stores" / name).string();
}

CertificateList readCertificateFolder(const std::string& folder) {
    CertificateList certificates;
    std::error_code error;
    const bool exists = fs::exists(folder, error);
    if (!error && !exists) {
        return certificates;  // as a store that was never written to
    }
    fs::directory_iterator it;
    if (!error) {
        it = fs::directory_iterator(folder, error);
    }
    if (error) {
        // Whatever keeps the folder itself from being read (the user's permissions, a file or a
        // link loop where it belongs) is passed over like a stray file: the other stores, and
        // tvlink with them, must not depend on it.
        const std::string reason = folderProblem(error);
        if (firstRefusal(folder, reason)) {
            TVLOG(error) << "Certificate store folder " << tv::logName(folder)
                         << " skipped: " << reason;
        }
        return certificates;
    }
    std::vector<fs::path> files;
    std::set<fs::path> seen;  // links (such as a CA folder's hash links) read their file once
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (const auto reason = notAFile(*it)) {
            // Not meant for the store, as a folder of its own; only a damaged or unreadable file
            // counts as an error.
            if (firstRefusal(it->path().string(), *reason)) {
                TVLOG(warning) << "Certificate store entry " << tv::logName(it->path().string())
                               << " skipped: " << *reason;
            }
            continue;
        }
        std::error_code linkError;
        const fs::path canonical = fs::canonical(it->path(), linkError);
        if (!linkError && !seen.insert(canonical).second) {
            continue;
        }
        files.push_back(it->path());
    }
    if (error) {
        throwSystemError(__FILE__, __LINE__, error.value());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::string problem;
        const std::optional<std::string> bytes = readFile(file, problem);
        CertificateFile decoded;
        if (bytes) {
            decoded = decodeCertificateFile(*bytes);
            problem = std::move(decoded.problem);
        }
        if (!problem.empty()) {
            // A stray or unreadable file (a key next to its certificate, notes, a file of another
            // user's) must not take the store down.
            if (firstRefusal(file.string(), problem)) {
                TVLOG(error) << "Certificate store file " << tv::logName(file.string())
                             << " skipped: " << problem;
            }
            continue;
        }
        std::move(decoded.certificates.begin(), decoded.certificates.end(),
                  std::back_inserter(certificates));
    }
    return certificates;
}

CertificateList readSystemStore(const std::string& name) {
    CertificateList certificates = readCertificateFolder(storeFolder(name));
    if (name == "ROOT") {
        const char* setting = std::getenv("TV_SYSTEM_CA_DIR");
        const std::string system = setting != nullptr ? setting : kDefaultSystemCaFolder;
        if (!system.empty()) {
            CertificateList more = readCertificateFolder(system);
            std::move(more.begin(), more.end(), std::back_inserter(certificates));
        }
    }
    return certificates;
}
