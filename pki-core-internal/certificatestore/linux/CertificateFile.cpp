// Reading one certificate store file, block by block.
#include "CertificateFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/throw_exception.hpp>

#include <cerrno>
#include <string_view>

#include "Exception.h"

namespace CertificateStore {

namespace {

class Descriptor {
public:
    explicit Descriptor(int descriptor) : m_descriptor(descriptor) {}
    ~Descriptor() {
        if (m_descriptor >= 0) {
            ::close(m_descriptor);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the whole file into `file.certificates`' source text; sets the shape otherwise.
std::string readBytes(const std::string& path, CertificateFile& file) {
    // O_NONBLOCK: a pipe put where a file was listed would wait for a writer forever.
    const Descriptor descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (descriptor.get() < 0 || ::fstat(descriptor.get(), &info) != 0) {
        file.shape = CertificateFile::Shape::unreadable;
        file.readError = errno;
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        file.shape = CertificateFile::Shape::notAFile;
        return {};
    }
    if (static_cast<unsigned long long>(info.st_size) > kLargestCertificateFile) {
        file.shape = CertificateFile::Shape::tooLarge;
        return {};
    }
    file.identity = FileIdentity::of(info);
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(descriptor.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            file.shape = CertificateFile::Shape::unreadable;
            file.readError = errno;
            return {};
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<size_t>(got));
        if (bytes.size() > kLargestCertificateFile) {  // it grew while being read
            file.shape = CertificateFile::Shape::tooLarge;
            return {};
        }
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
