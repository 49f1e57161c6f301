// System certificate stores as folders of PEM or DER files.
#include "CertificateSystemStoreImpl.h"

#include <dirent.h>

#include <openssl/x509.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "CertificateFileCache.h"
#include "Exception.h"
#include "Log.h"
#include "WinapiException.h"

namespace fs = std::filesystem;

namespace CertificateStore {

namespace {

constexpr char kDefaultSystemCaFolder[] = "/etc/ssl/certs";
// The codes that end an enumeration normally (CRYPT_E_NOT_FOUND, ERROR_NO_MORE_FILES).
constexpr int32_t kCryptNotFound = -2146885628;
constexpr int32_t kNoMoreFiles = 18;

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string storeFolder(const char* name) {
    const std::string root = setting("TV_CERT_STORE_DIR");
    if (!root.empty()) {
        return (fs::path(root) / name).string();
    }
    fs::path config = setting("XDG_CONFIG_HOME");
    if (config.empty()) {
        config = fs::path(setting("HOME")) / ".config";
    }
    return (config / "tavinel" / "cert-stores" / name).string();
}

[[noreturn]] void readFailure(int error) {
    throw WinapiException::unexpectedEnd({kCryptNotFound, kNoMoreFiles}, error);
}

// The folder's regular files (links followed) in name order.
std::vector<fs::path> filesOf(const std::string& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        readFailure(error.value());
    }
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        std::error_code statError;
        if (it->is_regular_file(statError)) {
            files.push_back(it->path());
        }
    }
    if (error) {
        readFailure(error.value());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::array<unsigned char, 20> sha1Of(X509* certificate) {
    std::array<unsigned char, 20> digest{};
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha1(), digest.data(), &length) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return digest;
}

// 0 when the folder can be opened for listing, else the errno.
int openError(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return errno;
    }
    ::closedir(dir);
    return 0;
}

}  // namespace

CertificateSystemStoreImpl::CertificateSystemStoreImpl(SystemStoreType type) {
    const std::string own = storeFolder(type.storeName());
    const int ownError = openError(own);
    if (ownError == 0) {
        m_folders.push_back(own);
    }
    if (type.kind() == SystemStoreType::ROOT) {
        const char* configured = std::getenv("TV_SYSTEM_CA_DIR");
        const std::string system = configured != nullptr ? configured : kDefaultSystemCaFolder;
        if (!system.empty() && openError(system) == 0) {
            m_folders.push_back(system);
            m_systemFolder = system;
        }
    }
    // A missing folder of its own is fine for ROOT while the system's CA folder stands in.
    if (m_folders.empty() || (ownError != 0 && ownError != ENOENT)) {
        throw WinapiException::failure("Can not open store", ownError);
    }
    m_cache = CertificateFileCache::forFolders(m_folders);
}

std::vector<openssl::X509Ptr> CertificateSystemStoreImpl::enumerateCertificates() const {
    std::vector<std::shared_ptr<const CertificateFile>> held;  // owns what `all` points to
    std::vector<X509*> all;
    std::set<fs::path> filesSeen;  // a CA folder's hash links name the same files again
    CertificateFileCache::Listing listing(*m_cache);
    for (const std::string& folder : m_folders) {
        // The system's folder is not ours: it also holds notes, keys and revocation lists, and
        // files another user made; it is read file by file, and each file block by block.
        const bool system = folder == m_systemFolder;
        const std::string kind = system ? "system CA folder file " : "store file ";
        for (const fs::path& file : filesOf(folder)) {
            std::error_code error;
            const fs::path canonical = fs::canonical(file, error);
            if (!error && !filesSeen.insert(canonical).second) {
                continue;
            }
            const CertificateFileCache::Found found =
                listing.read(error ? file.string() : canonical.string());
            const CertificateFile& read = *found.file;
            const std::string name = kind + file.string();
            switch (read.shape) {
                case CertificateFile::Shape::notAFile:
                    continue;  // swapped for a folder or pipe since it was listed
                case CertificateFile::Shape::tooLarge:
                    if (!system) {
                        readFailure(EFBIG);
                    }
                    if (found.news) {
                        FBLOG_WARN("CertificateSystemStore",
                                   name + " skipped: larger than " +
                                       std::to_string(kLargestCertificateFile) + " bytes");
                    }
                    continue;
                case CertificateFile::Shape::unreadable:
                    if (!system) {
                        readFailure(read.readError);
                    }
                    if (found.news) {
                        FBLOG_WARN("CertificateSystemStore", name + " skipped: cannot be read (" +
                                                                 std::strerror(read.readError) +
                                                                 ")");
                    }
                    continue;
                case CertificateFile::Shape::certificates:
                    break;
            }
            if (read.certificates.empty() && !system) {
                BOOST_THROW_EXCEPTION(OpensslException(read.parseError));
            }
            if (found.news && read.certificates.empty()) {
                FBLOG_WARN("CertificateSystemStore", name + " skipped: no certificate");
            } else if (found.news && !read.skippedBlocks.empty()) {
                std::string blocks;
                for (const size_t block : read.skippedBlocks) {
                    blocks += (blocks.empty() ? "" : ", ") + std::to_string(block);
                }
                FBLOG_WARN("CertificateSystemStore",
                           name + ": PEM blocks skipped, no certificate read from them: " + blocks);
            }
            for (const openssl::X509Ptr& certificate : read.certificates) {
                all.push_back(certificate.get());
            }
            held.push_back(found.file);
        }
    }
    listing.finish();
    // A certificate that two files hold (a bundle beside single files) is listed once.
    std::vector<openssl::X509Ptr> unique;
    std::set<std::array<unsigned char, 20>> digestsSeen;
    for (X509* certificate : all) {
        if (digestsSeen.insert(sha1Of(certificate)).second) {
            X509_up_ref(certificate);
            unique.emplace_back(certificate);
        }
    }
    return unique;
}

std::vector<openssl::X509Ptr> CertificateSystemStoreImpl::findCertificates(
    const std::array<unsigned char, 20>& sha1) const {
    std::vector<openssl::X509Ptr> matches;
    for (openssl::X509Ptr& certificate : enumerateCertificates()) {
        if (sha1Of(certificate.get()) == sha1) {
            matches.push_back(std::move(certificate));
        }
    }
    return matches;
}

}  // namespace CertificateStore
