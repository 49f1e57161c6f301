// System certificate stores as folders of PEM or DER files.
#include "CertificateSystemStoreImpl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/x509.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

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

// A file of a store folder as the listing found it: links followed.
struct ListedFile {
    fs::path path;
    FileIdentity identity;
};

// The folder's regular files (links followed) in name order; links that lead nowhere, folders,
// pipes and the like are passed over.
std::vector<ListedFile> filesOf(const std::string& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
        readFailure(error.value());
    }
    std::vector<ListedFile> files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            files.push_back({it->path(), FileIdentity::of(info)});
        }
    }
    if (error) {
        readFailure(error.value());
    }
    std::sort(files.begin(), files.end(),
              [](const ListedFile& a, const ListedFile& b) { return a.path < b.path; });
    return files;
}

// One listing's certificates, each once, in listing order, with their SHA-1; `files` holds
// them.
struct Listed {
    std::vector<std::shared_ptr<const CertificateFile>> files;
    std::vector<std::pair<X509*, std::array<unsigned char, 20>>> certificates;
};

// Logs what a listing passed over, once while the file stays as it is.
void logSkipped(const std::string& name, const CertificateFileCache::Found& found,
                const std::string& why) {
    if (found.news) {
        FBLOG_WARN("CertificateSystemStore", name + why);
    }
}

Listed listStore(const std::vector<std::string>& folders, const std::string& systemFolder,
                 CertificateFileCache& cache) {
    Listed listed;
    std::set<std::pair<dev_t, ino_t>> filesSeen;  // a CA folder's hash links name the same files
    std::set<std::array<unsigned char, 20>> digestsSeen;  // a bundle beside single files
    CertificateFileCache::Listing listing(cache);
    for (const std::string& folder : folders) {
        // The system's folder is not ours: it also holds notes, keys and revocation lists, and
        // files another user made; it is read file by file, and each file block by block.
        const bool system = folder == systemFolder;
        const std::string kind = system ? "system CA folder file " : "store file ";
        for (const ListedFile& file : filesOf(folder)) {
            if (!filesSeen.insert({file.identity.device, file.identity.inode}).second) {
                continue;
            }
            const CertificateFileCache::Found found = listing.read(file.path, file.identity);
            const CertificateFile& read = *found.file;
            const std::string name = kind + file.path.string();
            switch (read.shape) {
                case CertificateFile::Shape::notAFile:
                    continue;  // swapped for a folder or pipe since it was listed
                case CertificateFile::Shape::tooLarge:
                    if (!system) {
                        readFailure(EFBIG);
                    }
                    logSkipped(name, found,
                               " skipped: larger than " + std::to_string(kLargestCertificateFile) +
                                   " bytes");
                    continue;
                case CertificateFile::Shape::unreadable:
                    if (!system) {
                        readFailure(read.readError);
                    }
                    logSkipped(name, found,
                               std::string(" skipped: cannot be read (") +
                                   std::strerror(read.readError) + ")");
                    continue;
                case CertificateFile::Shape::certificates:
                    break;
            }
            if (read.certificates.empty() && !system) {
                BOOST_THROW_EXCEPTION(OpensslException(read.parseError));
            }
            if (read.certificates.empty()) {
                logSkipped(name, found, " skipped: no certificate");
                continue;
            }
            if (!read.skippedBlocks.empty()) {
                std::string blocks;
                for (const size_t block : read.skippedBlocks) {
                    blocks += (blocks.empty() ? "" : ", ") + std::to_string(block);
                }
                logSkipped(name, found,
                           ": PEM blocks skipped, no certificate read from them: " + blocks);
            }
            for (size_t i = 0; i < read.certificates.size(); ++i) {
                if (digestsSeen.insert(read.digests[i]).second) {
                    listed.certificates.emplace_back(read.certificates[i].get(), read.digests[i]);
                }
            }
            listed.files.push_back(found.file);
        }
    }
    listing.finish();
    return listed;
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
    const Listed listed = listStore(m_folders, m_systemFolder, *m_cache);
    std::vector<openssl::X509Ptr> certificates;
    for (const auto& [certificate, digest] : listed.certificates) {
        X509_up_ref(certificate);
        certificates.emplace_back(certificate);
    }
    return certificates;
}

std::vector<openssl::X509Ptr> CertificateSystemStoreImpl::findCertificates(
    const std::array<unsigned char, 20>& sha1) const {
    const Listed listed = listStore(m_folders, m_systemFolder, *m_cache);
    std::vector<openssl::X509Ptr> matches;
    for (const auto& [certificate, digest] : listed.certificates) {
        if (digest == sha1) {
            X509_up_ref(certificate);
            matches.emplace_back(certificate);
        }
    }
    return matches;
}

}  // namespace CertificateStore
