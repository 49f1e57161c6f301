/*
 * Builds a self-signed X.509 v3 certificate for a GOST key pair that the token holds as raw
 * attribute values. OpenSSL's X509 object receives a random serial number, a CN subject that
 * doubles as the issuer, a validity period, and a SubjectPublicKeyInfo built from the key's
 * parameter-set OID and its CKA_VALUE. The to-be-signed part is then DER-encoded and signed
 * through gost_family::sign. The small DER helpers wrap it by hand into the outer SEQUENCE of tbs,
 * algorithm and BIT STRING. Any failed step throws std::runtime_error.
 */
#include "test_certificate.h"

#include <stdexcept>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "gost-common/gost_key_params.h"
#include "gost_family.h"
#include "oid_util.h"
#include "tv/openssl_handles.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {

namespace {

// OpenSSL calls return 1 or more on success and 0 or less on failure. A passed bool counts as 1 or
// 0.
void ok(int result, const char* what) {
    if (result <= 0) {
        throw std::runtime_error(std::string("certificate: ") + what);
    }
}

// Short form below 128 (127 gives 7F). Otherwise the long form is 0x80 | byte count, followed by
// the big-endian bytes: 300 = 0x012C gives 82 01 2C.
Bytes derLength(size_t len) {
    if (len < 128) {
        return Bytes{static_cast<unsigned char>(len)};
    }
    Bytes out;
    for (size_t v = len; v != 0; v >>= 8) {
        out.insert(out.begin(), static_cast<unsigned char>(v & 0xff));
    }
    out.insert(out.begin(), static_cast<unsigned char>(0x80 | out.size()));
    return out;
}

// For example, tag 0x04 with a 64-byte body gives 04 40 followed by the 64 bytes, 66 bytes in all.
Bytes tlv(unsigned char tag, const Bytes& body) {
    Bytes out{tag};
    const Bytes len = derLength(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The second argument 1 makes OpenSSL accept only dotted numeric OIDs. The returned object is
// handed to a set0 call that takes it over.
ASN1_OBJECT* objectOf(const char* oid) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    if (obj == nullptr) {
        throw std::runtime_error("certificate: bad OID");
    }
    return obj;
}

}  // namespace

Bytes makeGostTestCertificate(const Attributes& pub, const Attributes& priv,
                              const std::string& commonName, int days) {
    // The 2001 OIDs and mechanism are the default. Both 2012 kinds replace them.
    const gost_family::Kind kind = gost_family::kindOf(priv);
    const char* keyOid = "1.2.643.2.2.19";
    const char* sigOid = "1.2.643.2.2.3";
    Mechanism signMech;
    signMech.type = CKM_GOSTR3410_WITH_GOSTR3411;
    if (kind == gost_family::Kind::R2012_256) {
        keyOid = "1.2.643.7.1.1.1.1";
        sigOid = "1.2.643.7.1.1.3.2";
        signMech.type = CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12;
    } else if (kind == gost_family::Kind::R2012_512) {
        keyOid = "1.2.643.7.1.1.1.2";
        sigOid = "1.2.643.7.1.1.3.3";
        signMech.type = CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12;
    }

    openssl::X509Ptr cert(X509_new());
    ok(cert != nullptr, "alloc");
    ok(X509_set_version(cert.get(), X509_VERSION_3), "version");
    unsigned char serial[8];
    ok(RAND_bytes(serial, sizeof serial), "serial");
    // Clearing the top bit keeps the serial positive when it is read as a DER INTEGER.
    serial[0] &= 0x7f;
    // The number is copied into the certificate's own serial, so it is freed right after.
    BIGNUM* sn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok(sn != nullptr && BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(cert.get())) != nullptr,
       "serial");
    BN_free(sn);
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                  -1, 0),
       "name");
    // Issuer equal to subject is what makes the certificate self-signed.
    ok(X509_set_issuer_name(cert.get(), name), "issuer");
    ok(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "validity");
    // Days become seconds: 365 days gives 31,536,000 seconds from now.
    ok(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days) != nullptr,
       "validity");

    // SubjectPublicKeyInfo: algorithm with the key parameters as the engines read and write them,
    // key as an OCTET STRING of X || Y little-endian inside the BIT STRING.
    const Bytes setDer = pub.get(CKA_GOSTR3410_PARAMS);
    // The parameter set is stored as a DER OID. If it does not decode, set is null and the check
    // below fails.
    const unsigned char* cursor = setDer.data();
    const openssl::Asn1ObjectPtr set(
        d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(setDer.size())));
    ASN1_STRING* params = set != nullptr
                              ? gost_key_params_encode(OBJ_txt2nid(keyOid), OBJ_obj2nid(set.get()))
                              : nullptr;
    ok(params != nullptr, "key parameters of the set");
    const Bytes keyOctets = tlv(0x04, pub.get(CKA_VALUE));
    // A copy is needed because on success X509_PUBKEY_set0_param owns the buffer and frees it with
    // the certificate.
    auto* keyCopy = static_cast<unsigned char*>(OPENSSL_memdup(keyOctets.data(), keyOctets.size()));
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    ok(spki != nullptr && keyCopy != nullptr, "spki");
    ok(X509_PUBKEY_set0_param(spki, objectOf(keyOid), V_ASN1_SEQUENCE, params, keyCopy,
                              static_cast<int>(keyOctets.size())),
       "spki");

    // The to-be-signed part names the signature algorithm too.
    auto* tbsAlg = const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert.get()));
    // This must be set before i2d_re_X509_tbs re-encodes the fields, so the signed bytes name the
    // same algorithm as the outer one. Parameters are absent.
    ok(X509_ALGOR_set0(tbsAlg, objectOf(sigOid), V_ASN1_UNDEF, nullptr), "algorithm");
    unsigned char* tbsDer = nullptr;
    const int tbsLen = i2d_re_X509_tbs(cert.get(), &tbsDer);
    ok(tbsLen > 0, "tbs");
    const Bytes tbs(tbsDer, tbsDer + tbsLen);
    OPENSSL_free(tbsDer);

    const Bytes signature = gost_family::sign(signMech, priv, tbs);
    const Bytes algorithm = tlv(0x30, oidToDer(sigOid));
    // The leading 0 byte is the BIT STRING's count of unused bits.
    const Bytes bits = tlv(0x03, concat({Bytes{0}, signature}));
    return tlv(0x30, concat({tbs, algorithm, bits}));
}

}  // namespace softtoken
