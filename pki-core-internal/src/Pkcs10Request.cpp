// The PKCS#10 request builder: subject entries under the program's string rules, requested
// extensions and attributes, signing and PEM.
#include "Pkcs10Request.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>

#include "Exception.h"
#include "RequestExtensions.h"
#include "Util.h"

namespace {

// Pairs a subject attribute's NID with the longest value the program accepts for it;
// subjectLengthLimit returns -1 for any NID not listed here.
struct LengthLimit {
    int nid;
    long maximum;
};

// Subject values the program accepts longer than OpenSSL's upper bounds do.
const LengthLimit kSubjectLengthLimits[] = {
    {NID_commonName, 255},
    {NID_organizationName, 1024},
    {NID_pkcs9_emailAddress, 255},
};

// An empty text counts as all digits, but addSubjectEntry refuses empty values before it gets
// here.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// OpenSSL takes lengths as int, so a longer string is refused as a bad parameter instead of being
// cut short by the cast.
int lengthOf(const std::string& text) {
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return static_cast<int>(text.size());
}

// Frees a value that X509V3_EXT_d2i decoded with the extension's method.
void freeDecoded(const X509V3_EXT_METHOD* method, void* value) {
    if (method->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE*>(value), ASN1_ITEM_ptr(method->it));
    } else if (method->ext_free != nullptr) {
        method->ext_free(value);
    }
}

// Whether the list holds an extension of the NID whose value OpenSSL can decode.
bool holdsDecodable(STACK_OF(X509_EXTENSION) * extensions, int nid) {
    // An OID OpenSSL does not know has no NID to search by, so it never counts as held.
    if (nid == NID_undef) {
        return false;
    }
    bool found = false;
    // Decoding a damaged extension leaves errors on OpenSSL's queue; popping to the mark drops
    // them, so they do not show up in a later, unrelated OpensslException.
    ERR_set_mark();
    // Each search starts after the last index found and ends at -1 or at the first match that
    // decodes. A same-NID extension whose value cannot be decoded does not count as a duplicate.
    for (int at = X509v3_get_ext_by_NID(extensions, nid, -1); at >= 0 && !found;
         at = X509v3_get_ext_by_NID(extensions, nid, at)) {
        X509_EXTENSION* extension = X509v3_get_ext(extensions, at);
        const X509V3_EXT_METHOD* method = X509V3_EXT_get(extension);
        void* value = method != nullptr ? X509V3_EXT_d2i(extension) : nullptr;
        if (value != nullptr) {
            freeDecoded(method, value);
            found = true;
        }
    }
    ERR_pop_to_mark();
    return found;
}

}  // namespace

Pkcs10Request::Pkcs10Request()
    : m_extensions(X509_EXTENSION_free), m_subject(X509_NAME_new()), m_request(X509_REQ_new()) {
    if (!m_subject || !m_request) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

// A linear scan of the table; -1 leaves the value under OpenSSL's own string table bounds.
long Pkcs10Request::subjectLengthLimit(int nid) {
    for (const LengthLimit& limit : kSubjectLengthLimits) {
        if (limit.nid == nid) {
            return limit.maximum;
        }
    }
    return -1;
}

void Pkcs10Request::addSubjectEntry(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const int nid = OBJ_txt2nid(name.c_str());
    if (nid == NID_undef) {
        // OpenSSL would fail on the name's undefined object with a misleading "malloc failure".
        BOOST_THROW_EXCEPTION(
            OpensslException(ERR_PACK(ERR_LIB_OBJ, 0, OBJ_R_UNKNOWN_OBJECT_NAME)));
    }
    const ASN1_STRING_TABLE* rule = ASN1_STRING_TABLE_get(nid);
    const long limit = subjectLengthLimit(nid);
    const bool numericOnly = rule != nullptr && rule->mask == B_ASN1_NUMERICSTRING;
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    int added = 0;
    // The program's own conversion is used only where OpenSSL has a rule for the NID and the
    // program either sets its own limit or needs digits only. Any other name goes the default way
    // below. Example: a 200-character commonName is checked here against 255 and not against
    // OpenSSL's table.
    if (rule != nullptr && (limit >= 0 || numericOnly)) {
        unsigned long mask = rule->mask;
        // Without STABLE_NO_MASK, the rule's string types are narrowed by the global default mask,
        // as OpenSSL's own conversion does.
        if ((rule->flags & STABLE_NO_MASK) == 0) {
            mask &= ASN1_STRING_get_default_mask();
        }
        // A value such as "12a" is refused here for a digits-only attribute.
        if (numericOnly && !allDigits(value)) {
            BOOST_THROW_EXCEPTION(Asn1ErrorException());
        }
        ASN1_STRING* converted = nullptr;
        // The minimum and maximum are counted in characters, not bytes. A negative result, for a
        // value that is too short, too long or has no allowed type, throws below.
        const int type =
            ASN1_mbstring_ncopy(&converted, bytes, lengthOf(value), MBSTRING_UTF8, mask,
                                rule->minsize, limit >= 0 ? limit : rule->maxsize);
        // Owns the converted string on every path out, the throws included.
        const openssl::Asn1StringPtr owner(converted);
        if (type < 0) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        // A concrete V_ASN1 type makes OpenSSL store the converted bytes as they are, without
        // converting them again. -1 and 0 append the entry as a new RDN at the end.
        added = X509_NAME_add_entry_by_NID(
            m_subject.get(), nid, numericOnly ? V_ASN1_NUMERICSTRING : type,
            ASN1_STRING_get0_data(converted), ASN1_STRING_length(converted), -1, 0);
    } else {
        added = X509_NAME_add_entry_by_NID(m_subject.get(), nid, MBSTRING_UTF8, bytes,
                                           lengthOf(value), -1, 0);
    }
    if (added != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

// The stack takes ownership and frees the extension with X509_EXTENSION_free.
void Pkcs10Request::addExtension(openssl::X509ExtensionPtr extension) {
    m_extensions.push(extension.release());
}

void Pkcs10Request::addKeyUsage(const std::vector<std::string>& usages, bool critical) {
    if (usages.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    addExtension(RequestExtensions::keyUsage(usages, critical));
}

void Pkcs10Request::addExtKeyUsage(const std::vector<std::string>& purposes, bool critical) {
    if (purposes.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    addExtension(RequestExtensions::extKeyUsage(purposes, critical));
}

void Pkcs10Request::addCertificatePolicies(const std::vector<std::string>& policies,
                                           bool critical) {
    if (policies.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    addExtension(RequestExtensions::certificatePolicies(policies, critical));
}

void Pkcs10Request::addUsagePeriod(const PrivateKeyBase::KeyUsagePeriod& period) {
    // Start and end are compared only when both are given; either bound alone passes.
    if (period.start && period.end && *period.start >= *period.end) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException());
    }
    addExtension(RequestExtensions::privateKeyUsagePeriod(period));
}

void Pkcs10Request::setSubjectSignTool(const std::string& tool, bool critical) {
    addExtension(RequestExtensions::subjectSignTool(tool, critical));
}

void Pkcs10Request::addCustomExtension(const std::string& oid, bool critical,
                                       const std::vector<unsigned char>& value) {
    if (holdsDecodable(m_extensions.get(), OBJ_txt2nid(oid.c_str()))) {
        BOOST_THROW_EXCEPTION(DuplicateExtensionException());
    }
    addExtension(openssl::X509ExtensionPtr(createX509Extension(oid, critical, value)));
}

void Pkcs10Request::addCustomAttribute(const std::string& oid,
                                       const std::vector<std::vector<unsigned char>>& values) {
    // An OID OpenSSL does not know is registered for the whole process, with its dotted text as
    // both names, so it gets a NID for the attribute.
    int nid = OBJ_txt2nid(oid.c_str());
    if (nid == NID_undef) {
        nid = OBJ_create(oid.c_str(), oid.c_str(), oid.c_str());
        if (nid == NID_undef) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    // The attribute starts with no values; each DER value below adds one.
    openssl::X509AttributePtr attribute(X509_ATTRIBUTE_create_by_NID(nullptr, nid, 0, nullptr, -1));
    if (!attribute) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const std::vector<unsigned char>& der : values) {
        // Each element must be a complete DER-encoded ASN1_TYPE; set1_data copies it, so this
        // holder frees the decoded value at the end of each turn.
        const openssl::Asn1TypePtr value(deserializeOpensslObject(d2i_ASN1_TYPE, der));
        // A BOOLEAN is held as a number, not behind a pointer.
        const void* data = value->type == V_ASN1_BOOLEAN
                               ? (value->value.boolean != 0 ? value.get() : nullptr)
                               : static_cast<const void*>(value->value.ptr);
        // With length -1 and a concrete type, data is taken as an object of that type and copied.
        if (X509_ATTRIBUTE_set1_data(attribute.get(), value->type, data, -1) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    m_attributes.push_back(std::move(attribute));
}

void Pkcs10Request::sign(EVP_PKEY* key, int digestNid) {
    X509_REQ* request = m_request.get();
    if (X509_REQ_set_version(request, 0) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // A request with no subject entries is refused before anything is signed.
    if (X509_NAME_entry_count(m_subject.get()) == 0) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    if (X509_REQ_set_subject_name(request, m_subject.get()) != 1 ||
        X509_REQ_set_pubkey(request, key) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // An empty list adds no extension-request attribute at all.
    if (m_extensions.size() > 0 && X509_REQ_add_extensions(request, m_extensions.get()) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    for (const openssl::X509AttributePtr& attribute : m_attributes) {
        if (X509_REQ_add1_attr(request, attribute.get()) != 1) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    // The digest is looked up by the NID's short name. An unknown NID, or one with no digest, puts
    // the unknown-digest reason on OpenSSL's queue before the throw.
    const char* digestName = OBJ_nid2sn(digestNid);
    const EVP_MD* digest = digestName != nullptr ? EVP_get_digestbyname(digestName) : nullptr;
    if (digest == nullptr) {
        ERR_raise(ERR_LIB_ASN1, ASN1_R_UNKNOWN_MESSAGE_DIGEST_ALGORITHM);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // X509_REQ_sign returns the signature's length, so zero or less means failure.
    if (X509_REQ_sign(request, key, digest) <= 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

std::string Pkcs10Request::encode(Encoding encoding) {
    // PEM is the only encoding written; any other value is refused as a bad parameter.
    if (encoding != PEM) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const openssl::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), m_request.get()) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    BUF_MEM* memory = nullptr;
    // The pointer leads into the bio's own buffer, so its bytes are copied into the returned
    // string before the bio is freed.
    BIO_get_mem_ptr(bio.get(), &memory);
    if (memory == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return std::string(memory->data, memory->length);
}
