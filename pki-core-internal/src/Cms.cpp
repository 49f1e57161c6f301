// CMS signing: new, detached, hash-form and co-signed SignedData, the workstation attributes and
// the time-stamp unsigned attribute.
#include "Cms.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/ts.h>

#include <boost/throw_exception.hpp>

#include <algorithm>
#include <string>

#include "CoreHelpers.h"
#include "Exception.h"
#include "SecurityProducts.h"
#include "Tsp.h"
#include "Util.h"
#include "WorkstationInfo.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds a CMS SignedData with one new signer, either fresh or added to a decoded one for
// co-signing. cmsSign first settles the container and its flags, then adds the signer, extra
// certificates and any workstation attributes. Only then does it finish the signature, so every
// signed attribute is in place when the attribute set is signed. The signature is finished over a
// supplied hash, by CMS_final over new content, or by addSigner over given or embedded content. A
// time-stamp token over the finished signature value is attached last as an unsigned attribute,
// and every failing OpenSSL call becomes an OpensslException through check.
const char* const kSystemInfoOid = "1.2.643.2.74.2.1.1.1";
const char* const kSecurityProductsInfoOid = "1.2.643.2.74.2.1.1.2";

void check(bool done) {
    if (!done) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

// A read-only memory source over the bytes (an empty one for no bytes).
openssl::BioPtr memorySource(const Bytes& bytes) {
    // An empty vector's data() may be null, which BIO_new_mem_buf refuses; passing a static byte's
    // address with length 0 gives an empty source instead.
    static const unsigned char kNothing = 0;
    const unsigned char* data = bytes.empty() ? &kNothing : bytes.data();
    openssl::BioPtr source(BIO_new_mem_buf(data, static_cast<int>(bytes.size())));
    check(source != nullptr);
    return source;
}

// The DER of SEQUENCE { INTEGER 1, UTF8String text }: the value of both workstation attributes.
Bytes versionedTextDer(const std::string& text) {
    const openssl::Asn1Utf8StringPtr utf8(ASN1_UTF8STRING_new());
    const openssl::Asn1IntegerPtr version(ASN1_INTEGER_new());
    check(utf8 && version &&
          ASN1_STRING_set(utf8.get(), text.data(), static_cast<int>(text.size())) == 1 &&
          ASN1_INTEGER_set(version.get(), 1) == 1);
    const Bytes versionDer = serializeOpensslObject(i2d_ASN1_INTEGER, version.get());
    const Bytes textDer = serializeOpensslObject(i2d_ASN1_UTF8STRING, utf8.get());
    // Both parts are encoded on their own and wrapped by hand. For text "ab" the INTEGER is 02 01
    // 01 and the string is 0C 02 61 62, so the body is 7 bytes and the whole is 30 07 followed by
    // them, 9 bytes.
    const int bodyLength = static_cast<int>(versionDer.size() + textDer.size());
    const int totalLength = ASN1_object_size(1, bodyLength, V_ASN1_SEQUENCE);
    // ASN1_object_size returns -1 on failure, and a valid result always exceeds the body by its
    // header.
    check(totalLength > bodyLength);
    Bytes der(static_cast<size_t>(totalLength));
    unsigned char* cursor = der.data();
    ASN1_put_object(&cursor, 1, bodyLength, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    cursor = std::copy(versionDer.begin(), versionDer.end(), cursor);
    std::copy(textDer.begin(), textDer.end(), cursor);
    return der;
}

// An attribute of the type with one value of ASN.1 type SEQUENCE encoded as der.
openssl::X509AttributePtr sequenceAttribute(const ASN1_OBJECT* type, const Bytes& der) {
    // With V_ASN1_SEQUENCE the bytes are kept as the value's whole encoding, so der must carry its
    // own tag and length, as both callers' bytes do.
    openssl::X509AttributePtr attribute(X509_ATTRIBUTE_create_by_OBJ(
        nullptr, type, V_ASN1_SEQUENCE, der.data(), static_cast<int>(der.size())));
    check(attribute != nullptr);
    return attribute;
}

// A workstation attribute. The identifier is taken by number, so the attribute is right whether
// or not the crypto context registered its name in this process.
openssl::X509AttributePtr makeTextAttribute(const char* oid, const std::string& text) {
    const openssl::Asn1ObjectPtr type(OBJ_txt2obj(oid, 1));
    check(type != nullptr);
    return sequenceAttribute(type.get(), versionedTextDer(text));
}

void addSignedAttr(CMS_SignerInfo* signer, const openssl::X509AttributePtr& attribute) {
    // The add1 call keeps its own copy, so the caller's pointer still frees the original.
    check(CMS_signed_add1_attr(signer, attribute.get()) == 1);
}

// The signature of the hash (already digested with md) with the key.
Bytes evpSignHashFinal(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash) {
    // EVP_PKEY_get_size gives the largest possible signature, and the buffer is then cut to the
    // length EVP_PKEY_sign reports. The input is not digested again: md only tells the key which
    // digest produced it.
    const int maxSize = EVP_PKEY_get_size(key);
    if (maxSize <= 0) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    Bytes signature(static_cast<size_t>(maxSize));
    const openssl::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
    check(context != nullptr);
    check(EVP_PKEY_sign_init(context.get()) == 1);
    check(EVP_PKEY_CTX_set_signature_md(context.get(), md) > 0);
    size_t length = signature.size();
    check(EVP_PKEY_sign(context.get(), signature.data(), &length, hash.data(), hash.size()) == 1);
    signature.resize(length);
    return signature;
}

// Used only for CMS_NOATTR signers, whose signature covers the content digest directly rather than
// signed attributes.
void setSignature(CMS_SignerInfo* signer, const Bytes& signature) {
    check(ASN1_STRING_set(CMS_SignerInfo_get0_signature(signer), signature.data(),
                          static_cast<int>(signature.size())) == 1);
}

// Signed attributes over a content digest: messageDigest, contentType, then the signature over
// their DER (CMS_SignerInfo_sign also adds the signing time when there is none).
void signAttributes(CMS_ContentInfo* cms, CMS_SignerInfo* signer, const unsigned char* digest,
                    unsigned int digestLength) {
    check(CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest,
                                      static_cast<int>(digestLength)) == 1);
    check(CMS_signed_add1_attr_by_NID(signer, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                      CMS_get0_eContentType(cms), -1) == 1);
    // Signs the DER of the signed attributes present at this moment, so messageDigest, contentType
    // and any workstation attributes must be added before this call.
    check(CMS_SignerInfo_sign(signer) == 1);
}

// Finishes a signer over a digest computed elsewhere.
void cmsHashSignFinal(CMS_ContentInfo* cms, CMS_SignerInfo* signer, EVP_PKEY* key, const EVP_MD* md,
                      const Bytes& hash, unsigned int flags) {
    // With CMS_NOATTR the hash itself is signed; otherwise it becomes the messageDigest attribute.
    // Either way it must be md's output, which cmsSign checks by length.
    if ((flags & CMS_NOATTR) != 0) {
        setSignature(signer, evpSignHashFinal(key, md, hash));
        return;
    }
    signAttributes(cms, signer, hash.data(), static_cast<unsigned int>(hash.size()));
}

// Finishes a signer added to an existing SignedData over the content.
void addSigner(CMS_ContentInfo* cms, CMS_SignerInfo* signer, EVP_PKEY* key, const EVP_MD* md,
               const unsigned char* content, size_t length, unsigned int flags) {
    const openssl::EvpMdCtxPtr context(EVP_MD_CTX_new());
    check(context != nullptr);
    check(EVP_DigestInit_ex(context.get(), md, nullptr) == 1);
    check(EVP_DigestUpdate(context.get(), content, length) == 1);
    // With CMS_NOATTR the same digest context is finished by EVP_SignFinal into the signature;
    // otherwise the digest is taken out and goes into the signed attributes.
    if ((flags & CMS_NOATTR) != 0) {
        const int maxSize = EVP_PKEY_get_size(key);
        if (maxSize <= 0) {
            BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
        }
        Bytes signature(static_cast<size_t>(maxSize));
        unsigned int signatureLength = 0;
        check(EVP_SignFinal(context.get(), signature.data(), &signatureLength, key) == 1);
        signature.resize(signatureLength);
        setSignature(signer, signature);
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    check(EVP_DigestFinal_ex(context.get(), digest, &digestLength) == 1);
    signAttributes(cms, signer, digest, digestLength);
}

// The id-aa-timeStampToken attribute holding the response's TimeStampToken.
openssl::X509AttributePtr makeTstAttr(TS_RESP* response) {
    PKCS7* token = TS_RESP_get_token(response);
    check(token != nullptr);
    // The token's DER is itself a SEQUENCE, as sequenceAttribute needs.
    const Bytes der = serializeOpensslObject(i2d_PKCS7, token);
    return sequenceAttribute(OBJ_nid2obj(NID_id_smime_aa_timeStampToken), der);
}

// Asks the time-stamp authority for a token over the signer's signature value and attaches it.
void addTsToSignerInfo(const TspOptions& options, const Pkcs11DeviceBase* device,
                       CMS_SignerInfo* signer) {
    const ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(signer);
    check(signature != nullptr);
    // The raw signature bytes are passed as plain data, with the digest named by
    // options.digestAlg; hashTypeFromInt throws if that value is not a listed one.
    const std::string signatureValue(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(signature)),
        static_cast<size_t>(ASN1_STRING_length(signature)));
    const int digestNid = opensslHashAlgorithm(hashTypeFromInt(options.digestAlg));
    const openssl::TsReqPtr request =
        createTsRequestInternal(signatureValue, DATA_FORMAT_PLAIN, digestNid, options.policy,
                                options.extensions, options.switches);
    const Bytes requestDer = serializeOpensslObject(i2d_TS_REQ, request.get());
    const Bytes responseDer = sendTsRequestInternal(requestDer, options.url);
    const openssl::TsRespPtr response(deserializeOpensslObject(d2i_TS_RESP, responseDer));
    // The response is checked against the request only when verifyTsToken is set; otherwise any
    // decodable response is attached.
    if (options.verifyTsToken &&
        !verifyTsResponseInternal(device, response.get(), request.get(), options.certificates,
                                  options.caCertificates, options.crls)) {
        BOOST_THROW_EXCEPTION(TstVerificationErrorException());
    }
    const openssl::X509AttributePtr attribute = makeTstAttr(response.get());
    check(CMS_unsigned_add1_attr(signer, attribute.get()) == 1);
}

openssl::CmsContentInfoPtr newSignedData(unsigned int flags, const ASN1_OBJECT* eContentType) {
    openssl::CmsContentInfoPtr cms(CMS_ContentInfo_new());
    check(cms != nullptr);
    check(CMS_SignedData_init(cms.get()) == 1);
    // Content is embedded only when CMS_DETACHED is clear; a nullptr type keeps the one
    // CMS_SignedData_init set.
    if ((flags & CMS_DETACHED) == 0) {
        check(CMS_set_detached(cms.get(), 0) == 1);
    }
    if (eContentType != nullptr) {
        check(CMS_set1_eContentType(cms.get(), eContentType) == 1);
    }
    return cms;
}

bool containsCertificate(CMS_ContentInfo* cms, const X509* certificate) {
    // CMS_get1_certs gives a new stack, freed by the pointer; X509_cmp returning 0 means an equal
    // certificate.
    const openssl::X509StackPtr present(CMS_get1_certs(cms));
    for (int i = 0; i < sk_X509_num(present.get()); ++i) {
        if (X509_cmp(sk_X509_value(present.get(), i), certificate) == 0) {
            return true;
        }
    }
    return false;
}

// Decodes the SignedData to co-sign and checks that the new signature matches its kind.
openssl::CmsContentInfoPtr existingSignedData(const Bytes& der, bool contentGiven,
                                              unsigned int& flags, const X509* certificate) {
    openssl::CmsContentInfoPtr cms(deserializeOpensslObject(d2i_CMS_ContentInfo, der));
    // Anything but a SignedData is refused here with OpenSSL's own reason.
    check(CMS_get0_SignerInfos(cms.get()) != nullptr);
    const int detached = CMS_is_detached(cms.get());
    check(detached >= 0);
    const bool newDetached = (flags & CMS_DETACHED) != 0;
    // Given content is accepted only with a detached old and new signature, and no content only
    // with attached ones. For example, content plus an attached existing signature throws
    // BadParamsException.
    const bool matches =
        contentGiven ? (detached == 1 && newDetached) : (detached == 0 && !newDetached);
    if (!matches) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(
                                  "Can't add attached signature to detached or vice a versa"));
    }
    // flags belongs to the caller, so CMS_NOCERTS set here stops CMS_add1_signer from adding the
    // signer's certificate a second time.
    if ((flags & CMS_NOCERTS) == 0 && containsCertificate(cms.get(), certificate)) {
        flags |= CMS_NOCERTS;
    }
    return cms;
}

}  // namespace

openssl::CmsContentInfoPtr cmsSign(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * certificates,
                                   const std::vector<unsigned char>& content,
                                   const std::vector<unsigned char>& existingDer,
                                   unsigned int flags, const EVP_MD* digest, DataFormat format,
                                   bool addSystemInfo, bool addSecurityProductsInfo,
                                   const ASN1_OBJECT* eContentType,
                                   const boost::optional<TspOptions>& tspOptions,
                                   const Pkcs11DeviceBase* device) {
    // For a hash the content must be exactly one digest long, e.g. 32 bytes with SHA-256;
    // otherwise DataLenRangeException is thrown before anything is built.
    if (format == DATA_FORMAT_HASH &&
        static_cast<size_t>(EVP_MD_get_size(digest)) != content.size()) {
        BOOST_THROW_EXCEPTION(DataLenRangeException());
    }
    // existingSignedData may add CMS_NOCERTS to flags, so it has to run before CMS_add1_signer
    // reads them.
    const bool existing = !existingDer.empty();
    openssl::CmsContentInfoPtr cms =
        existing ? existingSignedData(existingDer, !content.empty(), flags, certificate)
                 : newSignedData(flags, eContentType);

    CMS_SignerInfo* signer = CMS_add1_signer(cms.get(), certificate, key, digest, flags);
    check(signer != nullptr);
    // A null stack has a count of -1, so no certificate is added.
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        check(CMS_add1_cert(cms.get(), sk_X509_value(certificates, i)) == 1);
    }
    // Added before the finishing step below, which signs only the attributes present at that
    // point.
    if (addSystemInfo) {
        addSignedAttr(signer, makeTextAttribute(kSystemInfoOid, getSystemInfo()));
    }
    if (addSecurityProductsInfo) {
        addSignedAttr(signer,
                      makeTextAttribute(kSecurityProductsInfoOid, getSecurityProductsInfo()));
    }

    // An existing SignedData in hash format also goes here and is signed over the supplied hash,
    // not over its embedded content.
    if (format == DATA_FORMAT_HASH) {
        cmsHashSignFinal(cms.get(), signer, key, digest, content, flags);
    } else if (!existing) {
        const openssl::BioPtr source = memorySource(content);
        check(CMS_final(cms.get(), source.get(), nullptr, flags) == 1);
    } else if (!content.empty()) {
        addSigner(cms.get(), signer, key, digest, content.data(), content.size(), flags);
    } else {
        // An attached SignedData with no eContent fails here; otherwise its octets are digested as
        // the content.
        ASN1_OCTET_STRING** embedded = CMS_get0_content(cms.get());
        check(embedded != nullptr && *embedded != nullptr);
        addSigner(cms.get(), signer, key, digest, ASN1_STRING_get0_data(*embedded),
                  static_cast<size_t>(ASN1_STRING_length(*embedded)), flags);
    }

    // Done last, because the token is requested over the signature value, which exists only once
    // the signer is finished.
    if (tspOptions) {
        addTsToSignerInfo(*tspOptions, device, signer);
    }
    return cms;
}
