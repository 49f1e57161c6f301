// Digests by NID and certificate predicates over EVP and X509.
#include "openssl/util.h"

#include <memory>
#include <optional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "openssl/exception.h"
#include "openssl/gost-digest.h"

namespace {

// OpenSSL key-type NIDs, compared in isGostKey with the base id of the certificate's public key.
constexpr int kNidGost2012_256Key = 979;
constexpr int kNidGost2012_512Key = 980;
constexpr int kNidGost2001Key = 811;

// The digest registered under the NID's short name, or null. An unknown NID queues OpenSSL's
// "unknown nid" error; a known object that is not a digest queues nothing.
const EVP_MD* digestByNid(int nid) {
    const char* name = OBJ_nid2sn(nid);
    return name != nullptr ? EVP_get_digestbyname(name) : nullptr;
}

// Without an OpenSSL digest of that name the GOST R 34.11-2012 digests come from tv_crypt.
std::optional<std::vector<unsigned char>> softwareCertificateDigest(int nid,
                                                                    const X509* certificate) {
    // i2d_X509 allocates the DER buffer itself when given a null pointer, and `owned` frees it on
    // every return path.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        // With no value here the caller throws from whatever OpenSSL has queued.
        return std::nullopt;
    }
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    auto digest = gostSoftwareDigest(nid, der, static_cast<size_t>(length));
    // A successful fallback clears the queue, so the "unknown nid" error from digestByNid is not
    // reported by a later, unrelated failure.
    if (digest) {
        ERR_clear_error();
    }
    return digest;
}

}  // namespace

std::vector<unsigned char> certificateDigest(int nid, const X509* certificate) {
    const EVP_MD* md = digestByNid(nid);
    if (md == nullptr) {
        if (auto digest = softwareCertificateDigest(nid, certificate)) {
            return std::move(*digest);
        }
        THROW_OPENSSL_EXCEPTION();
    }
    // The buffer is sized from the digest's declared output size, so X509_digest fills it
    // completely.
    std::vector<unsigned char> digest(EVP_MD_get_size(md));
    unsigned int length = 0;
    if (X509_digest(certificate, md, digest.data(), &length) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    return digest;
}

std::vector<unsigned char> dataDigest(int nid, const unsigned char* data, size_t length) {
    // The context is allocated before the digest lookup, so a failed allocation throws even when
    // the software path would have served the NID.
    const openssl::EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) {
        THROW_OPENSSL_EXCEPTION();
    }
    const EVP_MD* md = digestByNid(nid);
    if (md == nullptr) {
        if (auto digest = gostSoftwareDigest(nid, data, length)) {
            // This clears the lookup error queued by digestByNid, as in softwareCertificateDigest.
            ERR_clear_error();
            return std::move(*digest);
        }
        THROW_OPENSSL_EXCEPTION();
    }
    if (EVP_DigestInit_ex(context.get(), md, nullptr) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    if (EVP_DigestUpdate(context.get(), data, length) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    std::vector<unsigned char> digest(EVP_MD_get_size(md));
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &written) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    return digest;
}

bool isGostKey(const X509* certificate) {
    // The key is borrowed from the certificate and is not freed here.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr) {
        THROW_OPENSSL_EXCEPTION();
    }
    const int id = EVP_PKEY_get_base_id(key);
    return id == kNidGost2012_256Key || id == kNidGost2012_512Key || id == kNidGost2001Key;
}

bool isSelfSigned(X509* certificate) {
    // The flags are computed by OpenSSL from the certificate's extensions; the call takes a
    // non-const pointer.
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

bool isCa(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_CA) != 0;
}

openssl::X509Ptr readPemCertificate(const char* pem, size_t length) {
    // The BIO reads `pem` in place for the BIO's lifetime, which ends with this function.
    const openssl::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(length)));
    if (!bio) {
        THROW_OPENSSL_EXCEPTION();
    }
    // Only the first certificate in the text is read; anything after it is ignored.
    openssl::X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        THROW_OPENSSL_EXCEPTION();
    }
    return certificate;
}

std::string base64Encode(const unsigned char* data, size_t length) {
    // Every 3 input bytes become 4 characters, rounded up; for example, 5 bytes give 4*((5+2)/3) =
    // 8. The NUL that EVP_EncodeBlock appends lands on the string's own terminator.
    std::string text(4 * ((length + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), data, static_cast<int>(length));
    // `written` is the character count without the NUL; for 0 input bytes it is 0.
    text.resize(static_cast<size_t>(written));
    return text;
}

std::string certificateDer(const X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0) {
        THROW_OPENSSL_EXCEPTION();
    }
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(
        der, [](unsigned char* p) { OPENSSL_free(p); });
    // The DER bytes are copied into the string before `owned` frees OpenSSL's buffer.
    return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
}
