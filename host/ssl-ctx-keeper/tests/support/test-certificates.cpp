// In-memory test certificates for the keeper's tests.
#include "test-certificates.h"

#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace keeper_testing {
namespace {

// Turns an OpenSSL status into an exception: anything other than exactly 1 throws, naming the step
// that failed.
void check(int result, const char* what) {
    if (result != 1) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

// The issuer is set as the context's issuer so "keyid:always" can copy its subject key identifier,
// and "hash" reads the certificate's public key, so the key must already be set. X509_add_ext
// stores a copy, so the local extension is freed either way.
void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) {
        throw std::runtime_error("test certificate: extension " + value);
    }
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added, "add extension");
}

}  // namespace

openssl::EvpPkeyPtr makeKey(KeyKind kind) {
    // RSA keys are 2048-bit and ECDSA keys use P-256.
    openssl::EvpPkeyPtr key(kind == KeyKind::rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
    if (!key) {
        throw std::runtime_error("test certificate: key");
    }
    return key;
}

openssl::X509Ptr makeCertificate(const CertificateSpec& spec, EVP_PKEY* key, X509* issuer,
                                 EVP_PKEY* issuerKey) {
    // Shared by every call, so each certificate made in the process gets a distinct serial,
    // starting at 2.
    static long serial = 1;
    openssl::X509Ptr certificate(X509_new());
    check(certificate ? 1 : 0, "new");
    X509* x = certificate.get();
    check(X509_set_version(x, 2), "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial), "serial");
    // Valid from an hour ago until a day from now, so it verifies at once.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    check(X509_NAME_add_entry_by_txt(
              name, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0),
          "name");
    check(X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name),
          "issuer");
    check(X509_set_pubkey(x, key), "key");
    // With no issuer the certificate signs itself, and its authority key identifier then repeats
    // the subject key identifier added just before.
    X509* signer = issuer != nullptr ? issuer : x;
    addExtension(x, signer, NID_subject_key_identifier, "hash");
    addExtension(x, signer, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        addExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(x, signer, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    std::string names;
    for (const std::string& dns : spec.dnsNames) {
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string& ip : spec.ipAddresses) {
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!names.empty()) {
        addExtension(x, signer, NID_subject_alt_name, names);
    }
    // X509_sign returns a signature length, so any positive value counts as success.
    check(X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0 ? 1 : 0, "sign");
    return certificate;
}

}  // namespace keeper_testing
