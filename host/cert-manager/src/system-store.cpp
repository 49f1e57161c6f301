// Store folders: the Linux stand-in for the user's system certificate stores.
#include "system-store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "logger.h"
#include "win32-exception.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultSystemCaFolder = "/etc/ssl/certs";

[[noreturn]] void throwSystemError(const char* file, int line, int code) {
    throw Win32Exception(file, line, static_cast<uint32_t>(code));
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throwSystemError(__FILE__, __LINE__, errno != 0 ? errno : EIO);
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        throwSystemError(__FILE__, __LINE__, EIO);
    }
    return bytes;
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
    if (!fs::exists(folder, error)) {
        if (error) {
            throwSystemError(__FILE__, __LINE__, error.value());
        }
        return certificates;  // as a store that was never written to
    }
    std::vector<fs::path> files;
    std::set<fs::path> seen;  // links (such as a CA folder's hash links) read their file once
    fs::directory_iterator it(folder, error);
    if (error) {
        throwSystemError(__FILE__, __LINE__, error.value());
    }
    for (const fs::directory_entry& entry : it) {
        std::error_code statError;
        if (!entry.is_regular_file(statError)) {
            continue;  // folders, dangling links
        }
        const fs::path canonical = fs::canonical(entry.path(), statError);
        if (!statError && !seen.insert(canonical).second) {
            continue;
        }
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        CertificateFile decoded = decodeCertificateFile(readFile(file));
        if (!decoded.problem.empty()) {
            // A stray file (a key next to its certificate, notes) must not take the store down.
            TVLOG(error) << "Certificate store file " << file.string()
                         << " skipped: " << decoded.problem;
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
