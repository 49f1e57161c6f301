// A small PKI for the CMS tests, built in memory with OpenSSL (GOST keys through the tvgost
// engine): CA and signer certificates with any validity, CRLs, and PEM/DER files of them.
#pragma once

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tv/openssl_handles.h"

namespace coretest {

// The digest a key signs certificates with: its default one (the GOST digest of a GOST key).
inline const EVP_MD* signingDigest(EVP_PKEY* key) {
    // Falls back to SHA-256 both when the call fails and when the key names no default digest.
    int nid = NID_undef;
    if (EVP_PKEY_get_default_digest_nid(key, &nid) <= 0 || nid == NID_undef) {
        nid = NID_sha256;
    }
    return EVP_get_digestbynid(nid);
}

// Builds an extension from an OpenSSL config-style value. The context supplies the issuer and
// subject certificates that "hash" and "keyid" values are computed from. Returns false when the
// value does not parse or the add fails. X509_add_ext stores its own copy, so the extension is
// freed either way.
inline bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// With the defaults, a certificate is valid from one day ago to 365 days ahead. Negative values
// move both ends into the past; for example, -10 and -1 give a certificate that expired yesterday.
struct CertificateSpec {
    std::string commonName;
    long serial = 1;
    long notBeforeDays = -1;  // relative to now
    long notAfterDays = 365;
    // Chooses the CA extensions (basic constraints, certificate and CRL signing) rather than the
    // end-entity ones (email protection).
    bool authority = false;
};

// A certificate of the key, signed by issuerKey under issuer (self-signed when issuer is null).
inline openssl::X509Ptr makeCertificate(EVP_PKEY* key, const CertificateSpec& spec,
                                        EVP_PKEY* issuerKey = nullptr, X509* issuer = nullptr) {
    openssl::X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), spec.serial);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1,
                               -1, 0);
    // Without an issuer, the subject name is also used as the issuer name.
    X509_set_issuer_name(certificate.get(),
                         issuer != nullptr ? X509_get_subject_name(issuer) : name);
    // Days are turned into seconds: the default -1 becomes -86400, so the certificate starts one
    // day ago.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), spec.notAfterDays * 86400L);
    // The public key must be set before the subject key identifier "hash" is computed below.
    X509_set_pubkey(certificate.get(), key);
    // "keyid:always" reads the signer's subject key identifier. For a self-signed certificate the
    // signer is the certificate itself, so its own identifier must be added first, which is why
    // these two calls come in this order.
    X509* signer = issuer != nullptr ? issuer : certificate.get();
    bool made =
        addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash") &&
        addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    // The && chain stops at the first failed extension, and made stays false from then on.
    if (spec.authority) {
        made = made &&
               addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
               addExtension(certificate.get(), signer, NID_key_usage,
                            "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        made = made &&
               addExtension(certificate.get(), signer, NID_key_usage,
                            "critical,digitalSignature,nonRepudiation,keyEncipherment") &&
               addExtension(certificate.get(), signer, NID_ext_key_usage, "emailProtection");
    }
    // With no issuerKey, the certificate's own key signs it.
    EVP_PKEY* signingKey = issuerKey != nullptr ? issuerKey : key;
    made = made && X509_sign(certificate.get(), signingKey, signingDigest(signingKey)) > 0;
    // A failure is recorded as a nonfatal test failure naming the common name. The test goes on,
    // and the caller receives a null certificate.
    EXPECT_TRUE(made) << spec.commonName;
    return made ? std::move(certificate) : openssl::X509Ptr();
}

// A CRL of the CA revoking the serial numbers, valid from yesterday for a month.
inline openssl::X509CrlPtr makeCrl(EVP_PKEY* caKey, X509* ca, const std::vector<long>& revoked) {
    openssl::X509CrlPtr crl(X509_CRL_new());
    // The version counts from zero, so 1 marks a v2 CRL.
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca));
    // Passing null makes X509_gmtime_adj allocate new times: last update is one day ago and next
    // update is 30 days ahead.
    const openssl::Asn1TimePtr last(X509_gmtime_adj(nullptr, -86400L));
    const openssl::Asn1TimePtr next(X509_gmtime_adj(nullptr, 30 * 86400L));
    X509_CRL_set1_lastUpdate(crl.get(), last.get());
    X509_CRL_set1_nextUpdate(crl.get(), next.get());
    for (const long serial : revoked) {
        // Each entry's revocation date is the CRL's last update. The serial is copied into the
        // entry, and add0 hands the entry to the CRL.
        X509_REVOKED* entry = X509_REVOKED_new();
        const openssl::Asn1IntegerPtr number(ASN1_INTEGER_new());
        ASN1_INTEGER_set(number.get(), serial);
        X509_REVOKED_set_serialNumber(entry, number.get());
        X509_REVOKED_set_revocationDate(entry, last.get());
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    // Entries are sorted by serial before signing, because sorting changes the encoding the
    // signature covers.
    X509_CRL_sort(crl.get());
    // The CRL is signed with the CA key's default digest, the same choice signingDigest makes for
    // certificates.
    const bool signed_ = X509_CRL_sign(crl.get(), caKey, signingDigest(caKey)) > 0;
    EXPECT_TRUE(signed_);
    return signed_ ? std::move(crl) : openssl::X509CrlPtr();
}

inline std::string toPem(X509* certificate) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    // data points into the BIO's own storage, so the PEM text is copied out before the BIO is
    // freed.
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(out);
    return pem;
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    // ASSERT_NE returns only from this helper. The caller continues, but no write happens on a
    // null FILE.
    ASSERT_NE(out, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

}  // namespace coretest
