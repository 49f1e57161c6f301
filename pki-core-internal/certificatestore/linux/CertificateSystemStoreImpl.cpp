// System certificate stores as folders of PEM or DER files.
#include "CertificateSystemStoreImpl.h"

#include <dirent.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        readFailure(errno != 0 ? errno : EIO);
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        readFailure(EIO);
    }
    return bytes;
}

// Every PEM certificate of the file, or else the whole file as one DER certificate; none when the
// file holds no certificate (OpenSSL's reason left queued).
std::vector<openssl::X509Ptr> certificatesOf(const std::string& bytes) {
    std::vector<openssl::X509Ptr> certificates;
    if (bytes.find("-----BEGIN") != std::string::npos) {
        const openssl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!bio) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
            certificates.emplace_back(certificate);
        }
        ERR_clear_error();  // the reading ends on "no start line"
        if (!certificates.empty()) {
            return certificates;
        }
    }
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (certificate) {
        certificates.push_back(std::move(certificate));
    }
    return certificates;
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
}

std::vector<openssl::X509Ptr> CertificateSystemStoreImpl::enumerateCertificates() const {
    std::vector<openssl::X509Ptr> all;
    std::set<fs::path> filesSeen;  // a CA folder's hash links name the same files again
    for (const std::string& folder : m_folders) {
        for (const fs::path& file : filesOf(folder)) {
            std::error_code error;
            const fs::path canonical = fs::canonical(file, error);
            if (!error && !filesSeen.insert(canonical).second) {
                continue;
            }
            std::vector<openssl::X509Ptr> found = certificatesOf(readFile(file));
            if (found.empty() && folder != m_systemFolder) {
                BOOST_THROW_EXCEPTION(OpensslException());
            }
            if (found.empty()) {
                // The system's folder is not ours: it also holds notes and revocation lists.
                ERR_clear_error();
                FBLOG_WARN("CertificateSystemStore",
                           "system CA folder file " + file.string() + " skipped: no certificate");
                continue;
            }
            std::move(found.begin(), found.end(), std::back_inserter(all));
        }
    }
    // A certificate that two files hold (a bundle beside single files) is listed once.
    std::vector<openssl::X509Ptr> unique;
    std::set<std::array<unsigned char, 20>> digestsSeen;
    for (openssl::X509Ptr& certificate : all) {
        if (digestsSeen.insert(sha1Of(certificate.get())).second) {
            unique.push_back(std::move(certificate));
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
