// Reading one certificate store file, block by block.
#include "CertificateFile.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/throw_exception.hpp>

#include <cerrno>
#include <string_view>

#include "Exception.h"
#include "tv/safe_files.h"

namespace CertificateStore {

namespace {

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The whole file, or nothing with the shape saying why. Links are followed: a store folder may
// hold the user's own links, and a system CA folder is made of them.
std::string readBytes(const std::string& path, CertificateFile& file) {
    try {
        const tv::files::Descriptor descriptor =
            tv::files::openForReading(path, tv::files::Links::follow);
        struct stat info {};
        if (::fstat(descriptor.get(), &info) != 0) {
            file.shape = CertificateFile::Shape::unreadable;
            file.readError = errno;
            return {};
        }
        std::string bytes;
        if (static_cast<unsigned long long>(info.st_size) > kLargestCertificateFile ||
            !tv::files::readUpTo(descriptor, path, kLargestCertificateFile, bytes)) {
            file.shape = CertificateFile::Shape::tooLarge;  // or it grew while being read
            return {};
        }
        file.identity = FileIdentity::of(info);
        return bytes;
    } catch (const tv::files::FileError& e) {
        if (e.problem() == tv::files::FileError::Problem::notRegular) {
            file.shape = CertificateFile::Shape::notAFile;
        } else {
            file.shape = CertificateFile::Shape::unreadable;
            file.readError = e.error();
        }
        return {};
    }
}

// The PEM blocks of a text: each from a line that starts "-----BEGIN " up to the next such line,
// so that a block without its end line or with a damaged body stops only itself.
std::vector<std::string_view> pemBlocks(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    std::vector<size_t> starts;
    for (size_t at = text.find(kBegin); at != std::string_view::npos;
         at = text.find(kBegin, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') {
            starts.push_back(at);
        }
    }
    std::vector<std::string_view> blocks;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        blocks.push_back(text.substr(starts[i], end - starts[i]));
    }
    return blocks;
}

void readCertificates(const std::string& bytes, CertificateFile& file) {
    const std::vector<std::string_view> blocks = pemBlocks(bytes);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const openssl::BioPtr bio(
            BIO_new_mem_buf(blocks[i].data(), static_cast<int>(blocks[i].size())));
        if (!bio) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (certificate) {
            file.certificates.push_back(std::move(certificate));
        } else {
            file.skippedBlocks.push_back(i + 1);
        }
        ERR_clear_error();
    }
    if (!file.certificates.empty()) {
        return;
    }
    // No PEM certificate: the whole file as one DER certificate.
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
    openssl::X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (certificate) {
        file.skippedBlocks.clear();  // DER that happens to hold a "-----BEGIN " line
        file.certificates.push_back(std::move(certificate));
    } else {
        file.parseError = ERR_peek_last_error();
    }
    ERR_clear_error();
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
    FileIdentity identity;
    identity.device = info.st_dev;
    identity.inode = info.st_ino;
    identity.size = info.st_size;
    identity.modified = info.st_mtim;
    identity.changed = info.st_ctim;
    return identity;
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

CertificateFile readCertificateFile(const std::string& path) {
    CertificateFile file;
    const std::string bytes = readBytes(path, file);
    if (file.shape == CertificateFile::Shape::certificates) {
        readCertificates(bytes, file);
    }
    for (const openssl::X509Ptr& certificate : file.certificates) {
        std::array<unsigned char, 20> digest{};
        unsigned int length = 0;
        if (X509_digest(certificate.get(), EVP_sha1(), digest.data(), &length) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        file.digests.push_back(digest);
    }
    return file;
}

}  // namespace CertificateStore
