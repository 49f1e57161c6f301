// TokenTemplate: TLS profile selection, the certificate scan, login and the attach information.
#include "token.h"

#include <algorithm>
#include <utility>

#include <openssl/x509.h>

#include "logger.h"
#include "openssl/exception.h"
#include "openssl/util.h"
#include "pkcs11/attribute-template.h"
#include "pkcs11/extended-function-list.h"
#include "pkcs11/tls-profile.h"
#include "tv_engine.h"

using tavinel::pkcs11::AttributeTemplate;
using tavinel::pkcs11::CertificateType;
using tavinel::pkcs11::CertificateTypeAttribute;
using tavinel::pkcs11::ClassAttribute;
using tavinel::pkcs11::ExtendedFunctionList;
using tavinel::pkcs11::IdAttribute;
using tavinel::pkcs11::ObjectClass;
using tavinel::pkcs11::PrivateAttribute;
using tavinel::pkcs11::TokenAttribute;
using tavinel::pkcs11::ValueAttribute;

namespace {

// The module wants the token's TLS profile list handed back before the token is used for TLS.
std::shared_ptr<TokenHelper::WrapperToken> selectTlsProfile(
    TokenHelper::Module* module, std::shared_ptr<TokenHelper::WrapperToken> token) {
    // Called from the constructor's first initializer, before the session is opened; an exception
    // from the hand-back leaves the constructor, so no token object is made.
    tavinel::pkcs11::selectTlsProfile(ExtendedFunctionList(module->handle()), token->slotId());
    return token;
}

std::vector<unsigned char> readId(const TokenHelper::Object& object) {
    // Reads only CKA_ID. A throw from reading is caught for each object in readCertificates, which
    // logs it and skips that object.
    const AttributeTemplate values = object.getAttributes({CKA_ID});
    return static_cast<IdAttribute*>(values.find(CKA_ID))->value();
}

openssl::X509Ptr readCertificate(const TokenHelper::Object& object) {
    const AttributeTemplate values = object.getAttributes({CKA_VALUE});
    const std::vector<unsigned char>& der =
        static_cast<ValueAttribute*>(values.find(CKA_VALUE))->value();
    // d2i_X509 advances the pointer it is given past what it parsed, so a copy of der.data() is
    // passed rather than anything the vector still needs.
    const unsigned char* p = der.data();
    openssl::X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A value that is not DER gives null; the throw becomes one logged error line in
    // readCertificates and only that object is skipped.
    if (!certificate) {
        THROW_OPENSSL_EXCEPTION();
    }
    return certificate;
}

// Pairs a certificate with the CKA_ID of the object it came from; that id later finds the public
// and private key objects.
struct Candidate {
    std::vector<unsigned char> id;
    openssl::X509Ptr certificate;
};

// Descending X509_cmp order, then every certificate that occurs more than once is dropped with
// all its copies: two objects holding one certificate leave it unclear which id is meant.
std::vector<Candidate> sortAndDropRepeated(std::vector<Candidate> candidates) {
    // Sorting puts equal certificates next to each other, so the runs below find every repeat. The
    // descending order is also the order in which the token lists its certificates.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return X509_cmp(a.certificate.get(), b.certificate.get()) > 0;
    });
    std::vector<Candidate> kept;
    // Walks runs of equal certificates. For sorted [B, A, A] the run [B] has length 1 and is kept,
    // and the run [A, A] has length 2 and is dropped whole, leaving [B].
    size_t runStart = 0;
    while (runStart < candidates.size()) {
        size_t runEnd = runStart + 1;
        while (runEnd < candidates.size() && X509_cmp(candidates[runStart].certificate.get(),
                                                      candidates[runEnd].certificate.get()) == 0) {
            ++runEnd;
        }
        // Only a certificate that occurs once survives, whatever ids its copies carry.
        if (runEnd - runStart == 1) {
            kept.push_back(std::move(candidates[runStart]));
        }
        runStart = runEnd;
    }
    return kept;
}

// An OpenSSL key whose private operations run on the token in the host's session, under the
// session object's lock. The engine never closes that session: it belongs to the token object.
EVP_PKEY* wrapKeyPair(tv_eng_p11_session* engineSession, const TokenHelper::Object& privateKey,
                      const TokenHelper::Object& publicKey) {
    // The key takes its own reference to the session object.
    EVP_PKEY* key =
        tv_eng_p11_key_pair_wrap(engineSession, privateKey.handle(), publicKey.handle());
    // The throw happens before privateKey stores anything or erases the public key entry, so a
    // failed wrap leaves both maps as they were.
    if (key == nullptr) {
        THROW_OPENSSL_EXCEPTION();
    }
    return key;
}

// Hands the engine the module's function list and the host's session handle, so engine keys call
// the module in that same session.
tv_eng_p11_session* wrapSession(TokenHelper::Module* module, const TokenHelper::Session& session) {
    tv_eng_p11_session* engineSession =
        tv_eng_p11_session_wrap(module->functionList(), session.handle(), 0, nullptr);
    if (engineSession == nullptr) {
        THROW_OPENSSL_EXCEPTION();
    }
    return engineSession;
}

// Holds the engine session object's lock for a scope.
class SessionLock {
public:
    // Throws when the lock cannot be taken, so the destructor only unlocks a lock this object
    // holds.
    explicit SessionLock(tv_eng_p11_session* session) : m_session(session) {
        if (tv_eng_p11_session_lock(m_session) != 1) {
            THROW_OPENSSL_EXCEPTION();
        }
    }
    ~SessionLock() { tv_eng_p11_session_unlock(m_session); }
    // Not copyable, so each lock taken is released once.
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    tv_eng_p11_session* m_session;
};

}  // namespace

// Deleter of the engine session: it releases the token object's reference. Keys made by
// wrapKeyPair take their own, so the session object can outlive the token object while a key is
// still held.
template <typename Helper>
void TokenTemplate<Helper>::EngineSessionFree::operator()(
    tv_eng_p11_session* session) const noexcept {
    tv_eng_p11_session_free(session);
}

// Members are initialized in declaration order, and each initializer reads the one before it:
// profile hand-back, then the session, then its engine wrap. The members must stay declared in
// this order.
template <typename Helper>
TokenTemplate<Helper>::TokenTemplate(Module* module, std::shared_ptr<WrapperToken> token)
    : m_module(module),
      m_token(selectTlsProfile(module, std::move(token))),
      m_session(m_token->openSession(CKF_RW_SESSION)),
      m_engineSession(wrapSession(module, m_session)) {
    // Runs without the session lock: no key can exist before the constructor ends, so nothing else
    // uses the session yet.
    readCertificates();
    m_serialNumber = m_token->serialNumber();
    m_model = m_token->model();
    m_manufacturerId = m_token->manufacturerId();
}

template <typename Helper>
TokenTemplate<Helper>::~TokenTemplate() {
    try {
        // Moving the session into a local makes it close at the end of this block. closing is
        // declared after lock, so it is destroyed first, and the close runs while the lock is held
        // and never during a key's operation on another thread.
        const SessionLock lock(m_engineSession.get());
        Session closing(std::move(m_session));
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
    }
}

template <typename Helper>
void TokenTemplate<Helper>::readCertificates() {
    // Searches only token X509 certificate objects. A throw from this search leaves the
    // constructor, unlike failures on single objects below.
    const std::vector<Object> objects = m_session.findObjects(
        AttributeTemplate(ClassAttribute(ObjectClass::Certificate), TokenAttribute(true),
                          CertificateTypeAttribute(CertificateType::X509)));
    std::vector<Candidate> candidates;
    for (const Object& object : objects) {
        // Each object is read on its own: a bad id or value costs one error line and skips only
        // that object.
        try {
            std::vector<unsigned char> id = readId(object);
            openssl::X509Ptr certificate = readCertificate(object);
            // Certificates without a GOST key, such as RSA ones, are skipped quietly, with no log
            // line.
            if (!isGostKey(certificate.get())) {
                continue;
            }
            candidates.push_back(Candidate{std::move(id), std::move(certificate)});
        } catch (const std::exception& e) {
            TVLOG(error) << e.what();
        }
    }

    for (const Candidate& candidate : sortAndDropRepeated(std::move(candidates))) {
        // The public key lookup runs once per id: two kept certificates of one id share the cached
        // entry, so both are listed.
        if (m_publicKeys.count(candidate.id) == 0) {
            const std::vector<Object> publicKeys = m_session.findObjects(
                AttributeTemplate(ClassAttribute(ObjectClass::PublicKey), TokenAttribute(true),
                                  PrivateAttribute(false), IdAttribute(candidate.id)));
            // With zero or several public keys of the id, the certificate is not listed; a later
            // certificate of the same id searches again.
            if (publicKeys.size() != 1) {
                continue;
            }
            m_publicKeys.emplace(candidate.id, publicKeys.front());
        }
        // Certificates are pushed in sorted order, so the listing stays descending by X509_cmp.
        m_certificates.push_back(
            std::make_unique<TokenCert>(candidate.certificate.get(), candidate.id));
    }
}

template <typename Helper>
void TokenTemplate<Helper>::login(const std::string& pin) {
    // The lock keeps the login off the session while a key of this token runs an operation on
    // another thread.
    const SessionLock lock(m_engineSession.get());
    m_session.login(pin, CKU_USER);
}

// A miss leaves the public key in place: before login the private key object is not visible,
// and a connect made then must not make the key unreachable for the token object's life.
template <typename Helper>
EVP_PKEY* TokenTemplate<Helper>::privateKey(const TokenCert& certificate) {
    // m_privateKeys holds every key made so far. m_publicKeys holds public keys of listed ids that
    // have no private key yet.
    const Bytes& id = certificate.id();
    const auto cached = m_privateKeys.find(id);
    if (cached != m_privateKeys.end()) {
        return cached->second.get();
    }
    const auto publicKey = m_publicKeys.find(id);
    // This is also the answer for a certificate not read from this token, whose id the scan never
    // saw.
    if (publicKey == m_publicKeys.end()) {
        return nullptr;
    }
    std::vector<Object> privateKeys;
    {
        const SessionLock lock(m_engineSession.get());
        privateKeys = m_session.findObjects(
            AttributeTemplate(ClassAttribute(ObjectClass::PrivateKey), TokenAttribute(true),
                              PrivateAttribute(true), IdAttribute(id)));
    }
    // Zero or several private keys give null and cache nothing, so each call searches again.
    if (privateKeys.size() != 1) {
        return nullptr;
    }
    // Not under the lock: making the key reads its public parts under it.
    openssl::EvpPkeyPtr key(
        wrapKeyPair(m_engineSession.get(), privateKeys.front(), publicKey->second));
    // The map keeps ownership of the EVP_PKEY. Callers get a borrowed pointer that lasts as long
    // as the token object unless they take a reference of their own.
    EVP_PKEY* const stored = m_privateKeys.emplace(id, std::move(key)).first->second.get();
    // Erased only once the key exists, so the id moves from the pending map to the cache; another
    // certificate of the same id then hits the cache.
    m_publicKeys.erase(publicKey);
    return stored;
}

template <typename Helper>
TokenAttachInfo TokenTemplate<Helper>::attachInfo() const {
    const ExtendedFunctionList vendor(m_module->handle());
    // Value-initialized so any field the module does not fill reads as zero, and ulSizeofThis
    // tells the module the size of the structure passed in.
    TV_TOKEN_INFO_EXTENDED extended{};
    extended.ulSizeofThis = sizeof extended;
    vendor.getTokenInfoExtended(m_token->slotId(), &extended);

    TokenAttachInfo info;
    // The module's CK_ULONG fields are narrowed to uint32_t.
    info.tokenType = static_cast<uint32_t>(extended.ulTokenType);
    const tavinel::pkcs11::TokenVersions& versions = m_token->versions();
    // The four versions are stored in the order hardware major, hardware minor, firmware major,
    // firmware minor.
    info.versions[0] = versions.hardwareMajor;
    info.versions[1] = versions.hardwareMinor;
    info.versions[2] = versions.firmwareMajor;
    info.versions[3] = versions.firmwareMinor;
    info.userPinAttemptsMax = static_cast<uint32_t>(extended.ulMaxUserPinRetries);
    info.userPinAttemptsLeft = static_cast<uint32_t>(extended.ulUserPinRetriesLeft);
    info.memoryTotal = static_cast<uint32_t>(extended.ulTotalMemory);
    info.memoryFree = static_cast<uint32_t>(extended.ulFreeMemory);
    return info;
}

// Explicit instantiation: the member definitions live in this file, so code elsewhere links
// against this one specialization.
template class TokenTemplate<TokenHelper>;
