// QuorvexCore: CMS envelopes (encryption for recipient certificates, decryption with a token key)
// and verification of CMS signatures.
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <boost/throw_exception.hpp>

#include <vector>

#include "Certificate.h"
#include "CryptoBase.h"
#include "EngineHashing.h"
#include "Exception.h"
#include "OpensslStack.h"
#include "QuorvexCore.h"
#include "Util.h"
#include "VerificationStore.h"
#include "err.h"
#include "gost_err.h"

namespace {

using Lock = boost::mutex::scoped_lock;

// Categories given to Certificate: recipient certificates are parsed as unspecified, and signer
// certificates for verification as other entity.
constexpr unsigned long kUnspecifiedCategory = 0;
constexpr unsigned long kOtherEntityCategory = 3;

// Always throws BadParamsException with the comment, so code after a call needs no break or
// return.
[[noreturn]] void badParams(const char* comment) {
    BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment(comment));
}

// Any false result becomes OpensslException. It is used after each OpenSSL call whose failure has
// no more specific meaning.
void check(bool done) {
    if (!done) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

QuorvexCore::Bytes textBytes(const std::string& text) {
    return QuorvexCore::Bytes(text.begin(), text.end());
}

openssl::BioPtr memorySource(const QuorvexCore::Bytes& bytes) {
    static const unsigned char kNothing = 0;
    // An empty vector may return a null data(), so a static byte gives BIO_new_mem_buf a valid
    // pointer with length 0. The BIO reads the caller's bytes in place, so they must outlive it.
    openssl::BioPtr source(
        BIO_new_mem_buf(bytes.empty() ? &kNothing : bytes.data(), static_cast<int>(bytes.size())));
    check(source != nullptr);
    return source;
}

// The detached content for CMS_verify, behind a buffering BIO: handed a memory BIO, OpenSSL
// 3.0's CMS_verify reads a copy of it and loses the copy when the signed data is bad.
openssl::BioPtr verifiedContent(const QuorvexCore::Bytes& bytes) {
    openssl::BioPtr source = memorySource(bytes);
    openssl::BioPtr buffer(BIO_new(BIO_f_buffer()));
    check(buffer != nullptr);
    // The memory BIO is released into the buffer's chain, so the returned pointer is the only
    // handle left to both.
    BIO_push(buffer.get(), source.release());
    return buffer;
}

openssl::CmsContentInfoPtr parseCms(const std::string& text) {
    // The text is Base64 of DER, which deserializeOpensslObject parses with d2i_CMS_ContentInfo.
    const QuorvexCore::Bytes der = Base64::decode<QuorvexCore::Bytes>(text);
    return openssl::CmsContentInfoPtr(deserializeOpensslObject(d2i_CMS_ContentInfo, der));
}

// Copies of the certificates of the texts, for OpenSSL calls.
void pushCertificates(Openssl::Stack<X509>& stack, const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        const Certificate certificate(text, kOtherEntityCategory);
        // The stack takes the duplicate; the parsed Certificate itself is destroyed at the end of
        // each pass.
        stack.push(certificate.duplicateX509());
    }
}

// Takes every queued error, oldest first.
std::vector<unsigned long> takeErrors() {
    std::vector<unsigned long> errors;
    // Drains the whole queue, so later checks see nothing left over from this call.
    for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
        errors.push_back(error);
    }
    return errors;
}

// A failure of the token library or the GOST engine happened on the device: CMS and X509 report
// it only as a signature or chain that does not verify, which it is not.
void raiseDeviceFailure(const std::vector<unsigned long>& errors) {
    for (const unsigned long error : errors) {
        const int library = ERR_GET_LIB(error);
        // The first matching error in queue order is raised. When none comes from those two
        // libraries the function returns and the caller reads the rest.
        if (library == ERR_libp11_lib() || library == ERR_TVGE_lib()) {
            BOOST_THROW_EXCEPTION(OpensslException(error));
        }
    }
}

// Null when the signer info has no certificate set.
X509* signerCertificate(CMS_SignerInfo* signer) {
    X509* certificate = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, &certificate, nullptr, nullptr);
    return certificate;
}

// After CMS_verify refused a signer's chain: checks each signer's certificate again to raise the
// exception of its verification error.
[[noreturn]] void raiseCertificateError(CMS_ContentInfo* cms, STACK_OF(X509) * certificates,
                                        X509_STORE* store, unsigned int flags) {
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    bool missing = false;
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        missing = missing || signerCertificate(sk_CMS_SignerInfo_value(signers, i)) == nullptr;
    }
    // Signers still without a certificate get one from the caller's stack, with the same flags
    // CMS_verify used, so each one can be checked below.
    if (missing) {
        CMS_set1_signers_certs(cms, certificates, flags);
    }
    // The certificates and CRLs carried in the message serve as untrusted chain and revocation
    // data for every signer's check.
    const openssl::X509StackPtr chain(CMS_get1_certs(cms));
    const openssl::X509CrlStackPtr crls(CMS_get1_crls(cms));
    for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
        X509* certificate = signerCertificate(sk_CMS_SignerInfo_value(signers, i));
        if (certificate == nullptr) {
            continue;
        }
        const openssl::X509StoreCtxPtr context(X509_STORE_CTX_new());
        if (!context || X509_STORE_CTX_init(context.get(), store, certificate, chain.get()) != 1) {
            ERR_clear_error();
            BOOST_THROW_EXCEPTION(InternalErrorException());
        }
        // The smime_sign defaults set the purpose and trust rules a signing certificate is judged
        // by.
        X509_STORE_CTX_set_default(context.get(), "smime_sign");
        if (sk_X509_CRL_num(crls.get()) > 0) {
            // crls is declared before context, so the context is destroyed while the stack it was
            // given still exists.
            X509_STORE_CTX_set0_crls(context.get(), crls.get());
        }
        if (X509_verify_cert(context.get()) != 1) {
            // A device failure during chain building is raised ahead of the chain error. Otherwise
            // the store context's error code goes to processX509Error.
            raiseDeviceFailure(takeErrors());
            const int error = X509_STORE_CTX_get_error(context.get());
            if (error != X509_V_OK) {
                processX509Error(error);
            }
        }
    }
    // Reached when no signer's chain check raised an error: the queue is cleared and a generic
    // CertificateVerificationException is raised.
    ERR_clear_error();
    BOOST_THROW_EXCEPTION(CertificateVerificationException());
}

}  // namespace

std::string QuorvexCore::cmsEncrypt(
    unsigned long id, const std::string& handle, const std::vector<std::string>& recipients,
    const std::string& data, const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>& cipher,
    const Options& options) {
    // Data is required and the handle must be empty; a non-empty handle is refused with
    // BadParamsException.
    if (data.empty() || !handle.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    // The engine works through this device's session. Failing to set it is reported as a lack of
    // memory.
    if (!m_crypto->setEngineSession(device)) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    m_crypto->setEngineHashType(false);

    Openssl::Stack<X509> recipientCertificates(X509_free);
    boost::optional<bool> rsaRecipients;
    // Recipients must all have RSA keys or all have non-RSA keys: the first one decides, and any
    // later one of the other kind is refused. A certificate without a readable public key counts
    // as non-RSA.
    for (const std::string& text : recipients) {
        if (text.empty()) {
            BOOST_THROW_EXCEPTION(BadParamsException());
        }
        const Certificate recipient(text, kUnspecifiedCategory);
        const openssl::EvpPkeyPtr publicKey(recipient.publicKey());
        const bool rsa = publicKey && EVP_PKEY_get_id(publicKey.get()) == EVP_PKEY_RSA;
        if (rsaRecipients && *rsaRecipients != rsa) {
            badParams("Mix of recipients with RSA and GOST keys");
        }
        rsaRecipients = rsa;
        recipientCertificates.push(recipient.duplicateX509());
    }
    const EVP_CIPHER* contentCipher = nullptr;
    // With no recipients, rsaRecipients stays empty and the GOST branch is taken. RSA needs an
    // explicit cipher from the caller. Otherwise gost89 is used and a given cipher is refused.
    if (rsaRecipients.value_or(false)) {
        if (!cipher) {
            badParams("Specify cipher algorithm for RSA keys");
        }
        contentCipher = opensslCipher(*cipher);
    } else {
        if (cipher) {
            badParams("Do not specify cipher algorithm for GOST keys");
        }
        contentCipher = EVP_get_cipherbyname("gost89");
        check(contentCipher != nullptr);
    }

    // With the base64 option the data is decoded first; otherwise its characters are the content
    // as they stand.
    const Bytes content =
        optionValue(options, "base64", false) ? Base64::decode<Bytes>(data) : textBytes(data);
    const openssl::BioPtr source = memorySource(content);
    // CMS_STREAM defers the content encryption to i2d_CMS_bio_stream below, which reads source at
    // that point. CMS_BINARY keeps the bytes free of line-ending translation.
    constexpr unsigned int kFlags = CMS_STREAM | CMS_BINARY;
    const openssl::CmsContentInfoPtr envelope(
        CMS_encrypt(recipientCertificates.get(), source.get(), contentCipher, kFlags));
    check(envelope != nullptr);

    // The content is encrypted while it is written, into 64-character Base64 lines.
    BIO* buffer = BIO_new(BIO_s_mem());
    check(buffer != nullptr);
    openssl::BioPtr encoder(BIO_new(BIO_f_base64()));
    if (!encoder) {
        // buffer belongs to no chain yet here, so it is freed by hand before throwing.
        BIO_free(buffer);
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    BIO_push(encoder.get(), buffer);
    check(i2d_CMS_bio_stream(encoder.get(), envelope.get(), source.get(),
                             static_cast<int>(kFlags)) == 1);
    // The flush writes the final Base64 block; without it the last bytes of the envelope would be
    // missing from the text.
    check(BIO_flush(encoder.get()) == 1);
    char* text = nullptr;
    // text points into the memory BIO, so the string copies it before the BIOs are freed on
    // return.
    const long length = BIO_get_mem_data(buffer, &text);
    check(length >= 0);
    return std::string(text, static_cast<size_t>(length));
}

QuorvexCore::Bytes QuorvexCore::cmsDecrypt(unsigned long id, const std::string& keyId,
                                           const std::string& cms) {
    if (cms.empty()) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    if (!m_crypto->setEngineSession(device)) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    const boost::shared_ptr<PrivateKeyBase> key = device->key(keyId);
    const Pkcs11DeviceBase::PublicKeyAlgorithm algorithm =
        getPublicKeyAlgorithmFromKey(key, m_crypto);
    const bool gost = algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2001 ||
                      algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_256 ||
                      algorithm == Pkcs11DeviceBase::PUBLIC_KEY_ALGORITHM_GOST3410_2012_512;
    // GOST keys must allow derivation, and this is checked before the message is parsed. Other key
    // algorithms skip the check.
    if (gost && !key->getAttributeBool(PrivateKeyBase::DERIVE)) {
        BOOST_THROW_EXCEPTION(KeyFunctionNotPermittedException()
                              << tag_comment("CKA_DERIVE must be set to CK_TRUE"));
    }
    const openssl::CmsContentInfoPtr envelope = parseCms(cms);
    // Anything but an EnvelopedData is refused here with OpenSSL's own reason.
    STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(envelope.get());
    check(recipients != nullptr);
    const openssl::BioPtr output(BIO_new(BIO_s_mem()));
    check(output != nullptr);

    EVP_PKEY* privateKey = key->getEvpPkey();
    const int keyType = EVP_PKEY_get_id(privateKey);
    for (int i = 0; i < sk_CMS_RecipientInfo_num(recipients); ++i) {
        X509_ALGOR* keyEncryption = nullptr;
        // A recipient info that is not key transport makes this call fail, and the whole
        // decryption then throws OpensslException.
        check(CMS_RecipientInfo_ktri_get0_algs(sk_CMS_RecipientInfo_value(recipients, i), nullptr,
                                               nullptr, &keyEncryption) == 1 &&
              keyEncryption != nullptr);
        // Only recipients whose key-encryption algorithm NID equals the key's type lead to an
        // attempt. For example, an RSA key (EVP_PKEY_RSA, the rsaEncryption NID) matches
        // rsaEncryption entries, and a GOST 2012-256 key matches entries of that algorithm.
        if (OBJ_obj2nid(keyEncryption->algorithm) != keyType) {
            continue;
        }
        const int decrypted =
            CMS_decrypt(envelope.get(), privateKey, nullptr, nullptr, output.get(), 0);
        char* plain = nullptr;
        const long length = BIO_get_mem_data(output.get(), &plain);
        // The output is copied before the result is checked, so on a failed decryption the partial
        // bytes are discarded with content when check throws.
        Bytes content(plain, plain + (length > 0 ? length : 0));
        check(decrypted == 1);
        return content;
    }
    // No recipient uses the key's algorithm.
    BOOST_THROW_EXCEPTION(CekNotAuthenticException() << tag_comment("Wrong key algorithm"));
}

bool QuorvexCore::verify(unsigned long id, const std::string& cms, const std::string& data,
                         const std::vector<std::string>& certificates,
                         const std::vector<std::string>& caCertificates,
                         const std::vector<std::string>& crls, const Options& options) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    if (!m_crypto->setEngineSession(device)) {
        BOOST_THROW_EXCEPTION(NotEnoughMemoryException());
    }
    const bool hardwareHash = optionValue(options, "useHardwareHash", false);
    // EngineHashing is built from the useHardwareHash option before anything is parsed.
    const EngineHashing hashing(*m_crypto, hardwareHash);
    if (cms.empty()) {
        badParams("CMS is empty");
    }
    const openssl::CmsContentInfoPtr signedData = parseCms(cms);
    const int detached = CMS_is_detached(signedData.get());
    check(detached >= 0);
    // Attached content and data must not both be given, and detached content needs data. For
    // example, a detached signature with empty data is refused.
    if (detached == 0 && !data.empty()) {
        badParams("Signed data is passed in both CMS and options");
    }
    if (detached == 1 && data.empty()) {
        badParams("No signed was passed data in CMS or options");
    }
    Bytes content;
    openssl::BioPtr contentSource;
    if (!data.empty()) {
        content =
            optionValue(options, "base64", false) ? Base64::decode<Bytes>(data) : textBytes(data);
        // content must outlive contentSource, because the memory BIO reads it in place; it is
        // declared first, so it is destroyed last.
        contentSource = verifiedContent(content);
    }
    Openssl::Stack<X509> signerCertificates(X509_free);
    pushCertificates(signerCertificates, certificates);
    const bool verifyCertificate = optionValue(options, "verifyCertificate", true);
    const openssl::X509StorePtr store =
        fillX509Store(device, caCertificates, crls, verifyCertificate);
    unsigned int flags = CMS_BINARY;
    if (!verifyCertificate) {
        // With verifyCertificate false the store is still filled, but CMS_NO_SIGNER_CERT_VERIFY
        // skips the signer chain check.
        flags |= CMS_NO_SIGNER_CERT_VERIFY;
    }
    if (!certificates.empty()) {
        // When the caller gives signer certificates, only those are used to find signers, not the
        // ones inside the message.
        flags |= CMS_NOINTERN;
    }

    // A refusal is judged by this call's errors alone.
    ERR_clear_error();
    // Hardware hashing supports one signer only. This is checked after the queue is cleared and
    // before CMS_verify runs.
    if (hardwareHash && sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(signedData.get())) > 1) {
        BOOST_THROW_EXCEPTION(
            CantHardwareVerifyCMSException()
            << tag_comment("Hardware CMS verification with multiple signers is not supported"));
    }
    if (CMS_verify(signedData.get(), signerCertificates.get(), store.get(), contentSource.get(),
                   nullptr, flags) == 1) {
        // Success also clears whatever CMS_verify left queued along the way.
        ERR_clear_error();
        return true;
    }
    const std::vector<unsigned long> errors = takeErrors();
    raiseDeviceFailure(errors);
    // The newest error picks the CMS reason; the oldest goes into the generic exception.
    const unsigned long latest = errors.empty() ? 0 : errors.back();
    const unsigned long oldest = errors.empty() ? 0 : errors.front();
    // Only CMS's own reasons say what went wrong with the message; the same numbers from the
    // token library or the engine are failures of their own.
    if (ERR_GET_LIB(latest) == ERR_LIB_CMS) {
        switch (ERR_GET_REASON(latest)) {
            case CMS_R_CONTENT_VERIFY_ERROR:
            case CMS_R_VERIFICATION_FAILURE:
                return false;
            case CMS_R_SIGNER_CERTIFICATE_NOT_FOUND:
                // badParams and raiseCertificateError never return, so these cases do not fall
                // through.
                badParams("Signer's certificate not found");
            case CMS_R_CERTIFICATE_VERIFY_ERROR:
                raiseCertificateError(signedData.get(), signerCertificates.get(), store.get(),
                                      flags);
            default:
                break;
        }
    }
    // Any other failure, including an empty queue, ends as OpensslException with the oldest error,
    // or 0 when there is none.
    BOOST_THROW_EXCEPTION(OpensslException(oldest));
}
