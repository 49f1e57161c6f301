// Certificate: construction, handles, names, serial, validity, extensions, text forms and the
// token label.
#include "Certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/throw_exception.hpp>

#include "Asn1Time.h"
#include "Exception.h"
#include "Hex.h"
#include "Libp11Wrapper.h"
#include "PemText.h"
#include "Util.h"
#include "tv/openssl_handles.h"

namespace {

// Categories 0 to 3 are accepted, and checkCategory throws for 4 or more.
constexpr unsigned long kHighestCategory = 3;
// subjectSignTool finds the extension by this dotted number. Passing 1 to OBJ_txt2obj accepts only
// the numeric form.
constexpr char kSubjectSignToolOid[] = "1.2.643.100.111";

[[noreturn]] void throwOpenssl() {
    BOOST_THROW_EXCEPTION(OpensslException());
}

openssl::BioPtr memoryBio() {
    openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) {
        throwOpenssl();
    }
    return bio;
}

// Copies exactly `length` bytes from the memory BIO, so zero bytes inside the text are kept. The
// BIO keeps its buffer.
std::string bioText(BIO* bio) {
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(bio, &memory);
    if (memory == nullptr) {
        throwOpenssl();
    }
    return std::string(memory->data, memory->length);
}

// The object's short name when OpenSSL knows it, else its dotted number.
std::string objectName(const ASN1_OBJECT* object) {
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef) {
        return OBJ_nid2sn(nid);
    }
    // OBJ_obj2txt truncates a dotted number longer than the buffer, so such a name comes back cut
    // short.
    char dotted[256];
    const int length = OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    return length > 0 ? std::string(dotted) : std::string();
}

// The decoded extension, or null when it is absent or present more than once.
template <typename T>
std::unique_ptr<T, void (*)(T*)> decodedExtension(const X509* x509, int nid, void (*free)(T*)) {
    // X509_get_ext_d2i sets `critical` to -1 when the extension is absent and -2 when it appears
    // more than once. A null value with `critical` at 0 or 1 means the extension was found but
    // could not be decoded, and that throws.
    int critical = 0;
    T* value = static_cast<T*>(X509_get_ext_d2i(x509, nid, &critical, nullptr));
    if (value == nullptr && critical >= 0) {
        BOOST_THROW_EXCEPTION(OpensslException() << tag_comment("can't parse extension"));
    }
    // Clears the errors the lookup queued for an absent or repeated extension, so later error
    // reports do not pick them up.
    ERR_clear_error();
    return std::unique_ptr<T, void (*)(T*)>(value, free);
}

// Turns the parser's "none" into an OpensslException. Range errors from the date library pass
// through unchanged.
boost::posix_time::ptime validityTime(const ASN1_TIME* time) {
    const boost::optional<boost::posix_time::ptime> parsed = parseAsn1Time(time);
    if (!parsed) {
        throwOpenssl();
    }
    return *parsed;
}

}  // namespace

// The category is checked before copying, so a bad category throws before any copy is made. The
// caller's X509 is left as it was.
Certificate::Certificate(const X509& x509, unsigned long category) : m_category(category) {
    checkCategory(category);
    adopt(X509_dup(&x509));
}

// m_id receives the record's id_len bytes. A record without an id leaves m_id empty.
Certificate::Certificate(PKCS11_cert_st* tokenCertificate, unsigned long category)
    : m_category(category), m_tokenCertificate(tokenCertificate) {
    checkCategory(category);
    if (tokenCertificate == nullptr || tokenCertificate->x509 == nullptr) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    adopt(X509_dup(tokenCertificate->x509));
    if (tokenCertificate->id != nullptr) {
        m_id.assign(tokenCertificate->id, tokenCertificate->id + tokenCertificate->id_len);
    }
}

// The text loses its armour through stripPemArmour and is then Base64-decoded. When d2i_X509
// cannot read the bytes it returns null, and adopt throws.
Certificate::Certificate(std::string text, unsigned long category) : m_category(category) {
    checkCategory(category);
    const std::vector<unsigned char> der =
        Base64::decode<std::vector<unsigned char>>(stripPemArmour(std::move(text)));
    const unsigned char* cursor = der.data();
    adopt(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// Every constructor passes through here. This is where a null copy throws, ownership moves into
// the shared pointer with X509_free, and the handle is computed.
void Certificate::adopt(X509* copy) {
    if (copy == nullptr) {
        throwOpenssl();
    }
    m_certificate.reset(copy, X509_free);
    // Decodes and caches the extensions once; a certificate with broken ones still loads.
    X509_check_purpose(copy, -1, 0);
    // Clears the errors X509_check_purpose queues for broken extensions, so they do not surface in
    // a later OpensslException.
    ERR_clear_error();
    m_handle = makeHandle(*copy);
}

void Certificate::checkCategory(unsigned long category) {
    if (category > kHighestCategory) {
        BOOST_THROW_EXCEPTION(WrongCertificateCategoryException());
    }
}

// The handle is the SHA-1 digest of the certificate's encoding in hex, 20 bytes as 40 digits.
// Every constructor therefore gives the same handle for the same certificate.
std::string Certificate::makeHandle(const X509& x509) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(&x509, EVP_sha1(), digest, &length) != 1) {
        throwOpenssl();
    }
    return toHex(digest, digest + length);
}

// The inverse of makeHandle. Any handle that does not decode to exactly 20 bytes throws, for
// example 38 hex digits give 19 bytes.
boost::array<unsigned char, 20> Certificate::parseHandle(const std::string& handle) {
    const std::vector<unsigned char> bytes = fromHex<std::vector<unsigned char>>(handle);
    boost::array<unsigned char, 20> digest{};
    if (bytes.size() != digest.size()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
}

// Entries keep the name's order and use OpenSSL's long attribute names. Entries without an object
// or value are skipped, and so is a value that cannot be printed. A missing or empty long name
// throws.
CertificateBase::NameEntries Certificate::parseDn(const X509_NAME* name) {
    NameEntries entries;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = entry != nullptr ? X509_NAME_ENTRY_get_object(entry) : nullptr;
        const ASN1_STRING* value = entry != nullptr ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (object == nullptr || value == nullptr) {
            continue;
        }
        const char* attribute = OBJ_nid2ln(OBJ_obj2nid(object));
        if (attribute == nullptr || *attribute == '\0') {
            throwOpenssl();
        }
        const openssl::BioPtr bio = memoryBio();
        if (ASN1_STRING_print_ex(bio.get(), value, ASN1_STRFLGS_UTF8_CONVERT) < 0) {
            ERR_clear_error();
            continue;
        }
        entries.emplace_back(attribute, bioText(bio.get()));
    }
    return entries;
}

// The pointer stays owned by this Certificate's shared pointer, with no reference added. Callers
// must not free it and must not keep it beyond the Certificate.
X509* Certificate::x509() const {
    return m_certificate.get();
}

// The caller owns the copy and must free it with X509_free.
X509* Certificate::duplicateX509() const {
    X509* copy = X509_dup(m_certificate.get());
    if (copy == nullptr) {
        throwOpenssl();
    }
    return copy;
}

// X509_get_pubkey returns a new reference, which the caller frees with EVP_PKEY_free.
EVP_PKEY* Certificate::publicKey() const {
    EVP_PKEY* key = X509_get_pubkey(m_certificate.get());
    if (key == nullptr) {
        throwOpenssl();
    }
    return key;
}

unsigned long Certificate::category() const {
    return m_category;
}

std::string Certificate::handle() const {
    return m_handle;
}

void Certificate::setId(const std::vector<unsigned char>& id) {
    m_id = id;
}

std::vector<unsigned char> Certificate::id() const {
    return m_id;
}

// Returns an empty string for a certificate not read from a token, or for a token record without a
// label.
std::string Certificate::label() const {
    if (m_tokenCertificate == nullptr || m_tokenCertificate->label == nullptr) {
        return std::string();
    }
    return m_tokenCertificate->label;
}

// Works only for certificates built from a token record. A -1 result from the library throws.
void Certificate::setLabel(const Libp11Wrapper* libp11, const std::string& label) {
    if (m_tokenCertificate == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException() << tag_comment("not a token certificate"));
    }
    // The label goes with its terminating zero, so the record's cached label stays a C string.
    if (libp11->PKCS11_set_cert_attr_value(m_tokenCertificate, CKA_LABEL, label.c_str(),
                                           label.size() + 1) == -1) {
        throwOpenssl();
    }
}

// Names are printed comma-separated, unknown fields are dumped and values are converted to UTF-8.
std::string Certificate::text() const {
    const openssl::BioPtr bio = memoryBio();
    constexpr unsigned long kNameFlags =
        XN_FLAG_SEP_COMMA_PLUS | XN_FLAG_DUMP_UNKNOWN_FIELDS | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_print_ex(bio.get(), m_certificate.get(), kNameFlags, 0) != 1) {
        throwOpenssl();
    }
    return bioText(bio.get());
}

std::string Certificate::toPem() const {
    const openssl::BioPtr bio = memoryBio();
    if (PEM_write_bio_X509(bio.get(), m_certificate.get()) != 1) {
        throwOpenssl();
    }
    return bioText(bio.get());
}

CertificateBase::NameEntries Certificate::subject() const {
    return parseDn(X509_get_subject_name(m_certificate.get()));
}

CertificateBase::NameEntries Certificate::issuer() const {
    return parseDn(X509_get_issuer_name(m_certificate.get()));
}

// Hex is used only when a separator is given; hex with an empty separator prints decimal. For
// example, serial 0x0A1B2C with ":" gives "0A:1B:2C".
std::string Certificate::serialNumber(bool hex, const std::string& separator) const {
    const openssl::BignumPtr number(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(m_certificate.get()), nullptr));
    if (!number) {
        throwOpenssl();
    }
    char* printed = hex && !separator.empty() ? BN_bn2hex(number.get()) : BN_bn2dec(number.get());
    if (printed == nullptr) {
        throwOpenssl();
    }
    const std::string digits(printed);
    OPENSSL_free(printed);
    if (!hex || separator.empty()) {
        return digits;
    }
    // Separators go between the byte pairs; a negative number's sign stays in front of them.
    const size_t sign = digits[0] == '-' ? 1 : 0;
    std::string text = digits.substr(0, sign);
    for (size_t i = sign; i < digits.size(); ++i) {
        text += digits[i];
        // A separator goes after every second digit counted from past the sign, and never after
        // the last one. "-0A1B" becomes "-0A:1B".
        if ((i - sign) % 2 == 1 && i + 1 < digits.size()) {
            text += separator;
        }
    }
    return text;
}

boost::posix_time::ptime Certificate::validNotBefore() const {
    return validityTime(X509_get0_notBefore(m_certificate.get()));
}

boost::posix_time::ptime Certificate::validNotAfter() const {
    return validityTime(X509_get0_notAfter(m_certificate.get()));
}

// Reads the key usage cached by adopt's X509_check_purpose call. X509_get_key_usage returns
// UINT32_MAX when the extension is absent.
uint32_t Certificate::keyUsage() const {
    return X509_get_key_usage(m_certificate.get());
}

// The list is empty when the extension is absent or repeated. Purposes appear as short names or,
// when unknown, as dotted numbers.
std::vector<std::string> Certificate::extKeyUsage() const {
    std::vector<std::string> purposes;
    const auto usage =
        decodedExtension(m_certificate.get(), NID_ext_key_usage, EXTENDED_KEY_USAGE_free);
    for (int i = 0; usage && i < sk_ASN1_OBJECT_num(usage.get()); ++i) {
        purposes.push_back(objectName(sk_ASN1_OBJECT_value(usage.get(), i)));
    }
    return purposes;
}

// Gives one identifier per policy, in the order stored. The list is empty when the extension is
// absent or repeated.
std::vector<std::string> Certificate::policies() const {
    std::vector<std::string> identifiers;
    const auto policies =
        decodedExtension(m_certificate.get(), NID_certificate_policies, CERTIFICATEPOLICIES_free);
    for (int i = 0; policies && i < sk_POLICYINFO_num(policies.get()); ++i) {
        identifiers.push_back(objectName(sk_POLICYINFO_value(policies.get(), i)->policyid));
    }
    return identifiers;
}

// Searching from -1 finds the first extension with this number. Its contents must be a DER
// UTF8String, whose bytes are returned unchanged. An absent extension gives an empty string, and
// one that cannot be decoded throws.
std::string Certificate::subjectSignTool() const {
    const openssl::Asn1ObjectPtr object(OBJ_txt2obj(kSubjectSignToolOid, 1));
    if (!object) {
        throwOpenssl();
    }
    const int index = X509_get_ext_by_OBJ(m_certificate.get(), object.get(), -1);
    if (index < 0) {
        return std::string();
    }
    const ASN1_OCTET_STRING* der =
        X509_EXTENSION_get_data(X509_get_ext(m_certificate.get(), index));
    const unsigned char* cursor = ASN1_STRING_get0_data(der);
    const openssl::Asn1Utf8StringPtr value(
        d2i_ASN1_UTF8STRING(nullptr, &cursor, ASN1_STRING_length(der)));
    if (!value) {
        BOOST_THROW_EXCEPTION(OpensslException()
                              << tag_comment("can't parse extension subjectSignTool"));
    }
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value.get())),
                       static_cast<size_t>(ASN1_STRING_length(value.get())));
}
