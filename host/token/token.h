// A token present in a slot, as tvlink uses it: one read-write session for the object's life, the
// token's GOST certificates that have exactly one public key, login, and a certificate's private
// key as an OpenSSL key whose private operations run on the token through tvengine. Made by the
// token manager; the control service lists, logs in and connects through it.
#pragma once

// Before any PKCS#11 header: p11-kit's pkcs11.h defines public_data as a macro, a name Boost.Log's
// records use.
#include "logger.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>
#include <openssl/evp.h>

#include "log/log-lines.h"
#include "tv/openssl_handles.h"
#include "pkcs11/module.h"
#include "pkcs11/object.h"
#include "pkcs11/session.h"
#include "pkcs11/token.h"
#include "token-base.h"
#include "token-cert.h"

// The engine's reference-counted session object (tv_engine.h).
struct tv_eng_p11_session;

// The PKCS#11 wrapper types a token works with.
struct TokenHelper {
    using Module = tavinel::pkcs11::Module;
    using WrapperToken = tavinel::pkcs11::Token;
    using Session = tavinel::pkcs11::Session;
    using Object = tavinel::pkcs11::Object;
};

template <typename Helper>
class TokenTemplate final : public TokenBase {
public:
    using Module = typename Helper::Module;
    using WrapperToken = typename Helper::WrapperToken;
    using Session = typename Helper::Session;
    using Object = typename Helper::Object;

    // Selects the token's TLS profile, opens the session and reads the certificates. PKCS#11
    // failures of these steps leave the constructor; one unreadable certificate object is logged
    // and skipped.
    TokenTemplate(Module* module, std::shared_ptr<WrapperToken> token);
    // Keys handed out may outlive the token (a TLS context in use): the session closes under
    // their lock, and they sign nothing afterwards.
    ~TokenTemplate() override;
    TokenTemplate(const TokenTemplate&) = delete;
    TokenTemplate& operator=(const TokenTemplate&) = delete;

    const std::string& serialNumber() const override { return m_serialNumber; }
    const std::string& model() const override { return m_model; }
    const std::string& manufacturerId() const override { return m_manufacturerId; }

    // Sorted in descending X509_cmp order, without certificates stored twice; fixed for the
    // object's life.
    const std::vector<std::unique_ptr<TokenCert>>& certificates() const { return m_certificates; }

    // C_Login as the normal user on the token's session; the PKCS#11 exception of a refusal
    // (PinIncorrectException, PinLockedException, ...) goes to the caller.
    void login(const std::string& pin);

    // The private key of `certificate` (one of this token's), or null when the token shows no
    // single private key for it. A miss is not remembered: before login the private key is not
    // visible, so a later call looks again. The key stays owned by this object; a holder beyond
    // its life takes its own reference.
    EVP_PKEY* privateKey(const TokenCert& certificate);

    // What the attach log line reports, from the vendor's extended token information.
    TokenAttachInfo attachInfo() const;

private:
    using Bytes = std::vector<unsigned char>;
    using BytesHash = boost::hash<Bytes>;

    void readCertificates();

    struct EngineSessionFree {
        void operator()(tv_eng_p11_session* session) const noexcept;
    };

    Module* m_module;
    std::shared_ptr<WrapperToken> m_token;
    Session m_session;
    // The session as tvengine sees it. Every key of the token shares it and its lock, and the
    // token's own calls on the session take that lock too: the proxy signs on several threads.
    std::unique_ptr<tv_eng_p11_session, EngineSessionFree> m_engineSession;
    std::vector<std::unique_ptr<TokenCert>> m_certificates;
    std::unordered_map<Bytes, Object, BytesHash> m_publicKeys;
    std::unordered_map<Bytes, openssl::EvpPkeyPtr, BytesHash> m_privateKeys;
    std::string m_serialNumber;
    std::string m_model;
    std::string m_manufacturerId;
};

extern template class TokenTemplate<TokenHelper>;
