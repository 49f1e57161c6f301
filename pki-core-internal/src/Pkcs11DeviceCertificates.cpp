// Pkcs11Device: the token's certificates by handle and category, import (with the id and
// category settled against the token's private keys) and deletion.
#include "Pkcs11Device.h"

#include <openssl/err.h>

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include <set>

#include "Certificate.h"
#include "Exception.h"
#include "Libp11Wrapper.h"
#include "tv/openssl_handles.h"

namespace {

// Category values the import chooses between: an unspecified or user certificate is stored as user
// when a private key on the token has its public key, and an unspecified one without such a key is
// stored as other.
constexpr unsigned long kCategoryUnspecified = 0;
constexpr unsigned long kCategoryUser = 1;
constexpr unsigned long kCategoryOther = 3;
// Length of the random id an imported certificate gets when no matching private key supplies one.
constexpr size_t kKeyIdSize = 20;
// Label under which every imported certificate is stored.
constexpr char kCertificateLabel[] = "Tavinel Plugin";

// The category as the library reports it, -1 (not said) sign-extended like any other.
unsigned long categoryOf(const PKCS11_cert_st& entry) {
    // Widening through long keeps the sign, so a reported -1 becomes the largest unsigned long,
    // matches none of the category constants and is never listed for categories 0, 1 or 3.
    return static_cast<unsigned long>(static_cast<long>(entry.category));
}

// Parses the handle into a 20-byte digest and asks the library for the certificate with that hash.
// A miss throws CertificateNotFoundException tagged with the handle, so callers never get a null
// entry.
PKCS11_cert_st* findByHandle(const Libp11Wrapper* libp11, PKCS11_token_st* token,
                             const std::string& handle) {
    const boost::array<unsigned char, 20> digest = Certificate::parseHandle(handle);
    PKCS11_cert_st* entry =
        libp11->PKCS11_find_certificate_by_hash(token, digest.data(), digest.size());
    if (entry == nullptr) {
        BOOST_THROW_EXCEPTION(CertificateNotFoundException() << tag_cert_handle(handle));
    }
    return entry;
}

}  // namespace

// The token library keeps what it read of the token's certificates and answers from that without
// a session: the slot must still hold the token it was read from.
boost::shared_ptr<CertificateBase> Pkcs11Device::certificate(const std::string& handle) const {
    checkToken();
    PKCS11_cert_st* entry = findByHandle(libp11(), token(), handle);
    // The returned Certificate wraps the library's entry together with the category it reported.
    return boost::make_shared<Certificate>(entry, categoryOf(*entry));
}

std::vector<std::string> Pkcs11Device::enumerateCertificates(unsigned long category) const {
    checkToken();
    PKCS11_cert_st* entries = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_certs(token(), &entries, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    // A set sorts the handles and drops repeats, so two token entries with the same handle are
    // listed once.
    std::set<std::string> handles;
    for (unsigned int i = 0; i < count; ++i) {
        if (categoryOf(entries[i]) == category) {
            // The filter value is passed as the category, since only entries equal to it reach
            // here.
            handles.insert(Certificate(&entries[i], category).handle());
        }
    }
    return std::vector<std::string>(handles.begin(), handles.end());
}

// Refuses a certificate whose X509 already sits on the token. It then settles the category and id
// against the token's private keys, stores the certificate and returns its handle.
std::string Pkcs11Device::importCertificate(CertificateBase& certificate) {
    PKCS11_cert_st* entries = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_certs(token(), &entries, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    for (unsigned int i = 0; i < count; ++i) {
        // Entries the library could not parse have no x509 and are skipped rather than compared.
        if (entries[i].x509 != nullptr && X509_cmp(entries[i].x509, certificate.x509()) == 0) {
            BOOST_THROW_EXCEPTION(CertificateExistsException());
        }
    }

    // Only unspecified and user certificates are matched against keys; any other category is
    // stored as given, with a fresh random id.
    unsigned long category = certificate.category();
    std::vector<unsigned char> id;
    if (category == kCategoryUnspecified || category == kCategoryUser) {
        PKCS11_key_st* keys = nullptr;
        unsigned int keyCount = 0;
        if (libp11()->PKCS11_enum_keys(token(), &keys, &keyCount) != 0) {
            BOOST_THROW_EXCEPTION(sessionFailure());
        }
        // The public key is freed on leaving this scope. If the certificate yields none, no token
        // key can match: a user certificate is then refused and an unspecified one becomes other.
        const openssl::EvpPkeyPtr certificateKey(certificate.publicKey());
        bool matched = false;
        // Stops at the first token key equal to the certificate's public key. A matching key
        // without an id leaves id empty, so a random one is generated below.
        for (unsigned int i = 0; i < keyCount && !matched; ++i) {
            EVP_PKEY* tokenKey = libp11()->PKCS11_get_public_key(&keys[i]);
            if (tokenKey == nullptr) {
                BOOST_THROW_EXCEPTION(sessionFailure());
            }
            if (certificateKey && EVP_PKEY_eq(tokenKey, certificateKey.get()) == 1) {
                matched = true;
                if (keys[i].id != nullptr) {
                    id.assign(keys[i].id, keys[i].id + keys[i].id_len);
                }
            }
        }
        // Drops OpenSSL errors queued while reading and comparing keys, so a later failure does
        // not report them.
        ERR_clear_error();
        if (matched) {
            category = kCategoryUser;
        } else if (category == kCategoryUser) {
            BOOST_THROW_EXCEPTION(KeyNotFoundException());
        } else {
            category = kCategoryOther;
        }
    }
    // Twenty random bytes from the token, checked against every key id on it.
    if (id.empty()) {
        id = generateUniqueKeyId(kKeyIdSize);
    }
    // The certificate keeps the id it is stored with, so key() called with this certificate later
    // finds the pair through that id.
    certificate.setId(id);
    if (libp11()->PKCS11_store_certificate(token(), certificate.x509(), kCertificateLabel,
                                           id.data(), id.size(), static_cast<int>(category),
                                           nullptr) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    return certificate.handle();
}

void Pkcs11Device::deleteCertificate(const std::string& handle) {
    PKCS11_cert_st* entry = findByHandle(libp11(), token(), handle);
    if (libp11()->PKCS11_delete_certificate(entry) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
}
