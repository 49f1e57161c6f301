// Store folders: the Linux stand-in for the user's system certificate stores.
#include "system-store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "openssl/exception.h"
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

// All PEM certificates of the text, or else the whole of it as one DER certificate.
void decodeFile(const std::string& bytes, CertificateList& out) {
    const size_t before = out.size();
    if (bytes.find("-----BEGIN") != std::string::npos) {
        const openssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!bio) {
            THROW_OPENSSL_EXCEPTION();
        }
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            out.emplace_back(certificate);
        }
        // The loop ends on "no start line" once the text is used up; that is not a failure.
        if (out.size() > before) {
            ERR_clear_error();
            return;
        }
    }
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!certificate) {
        THROW_OPENSSL_EXCEPTION();
    }
    out.push_back(std::move(certificate));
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
        decodeFile(readFile(file), certificates);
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
