// ApiServiceTemplate's members, instantiated for the program's helper in api-service.cpp and for
// stub helpers in the tests.
#pragma once

#include <openssl/x509_vfy.h>

#include <nlohmann/json.hpp>

#include <tuple>

#include "api-exception.h"
#include "api-service.h"
#include "cert-filter.h"
#include "guid.h"
#include "log/log-lines.h"
#include "native-info.h"
#include "openssl/exception.h"
#include "openssl/util.h"
#include "pkcs11/exceptions.h"
#include "scope-guard.h"

// Shared by login and connect when a token or certificate GUID is not in the tables; the tests
// compare additionalInfo against this exact text.
inline constexpr const char* kNoSuchGuidText = "Token with such guid is absent";

template <typename Helper>
bool ApiServiceTemplate<Helper>::Target::operator<(const Target& other) const {
    // Compares host first, then port, so a Target can serve as an ordered key. For example,
    // ("b.example", 443) sorts before ("b.example", 8443).
    return std::tie(host, port) < std::tie(other.host, other.port);
}

template <typename Helper>
ApiServiceTemplate<Helper>::ApiServiceTemplate(TokenManager* tokenManager, CertManager* certManager,
                                               CredentialKeeper* credentialKeeper,
                                               uint16_t proxyPort, const std::string& proxyAuth)
    : m_tokenManager(tokenManager),
      m_certManager(certManager),
      m_credentialKeeper(credentialKeeper),
      m_proxyPort(proxyPort),
      m_proxyAuth(proxyAuth) {
    // Tokens already present at construction enter the tables here; later ones arrive only through
    // onTokenState. A throw from name or enter leaves the constructor.
    for (const std::shared_ptr<Token>& token : m_tokenManager->tokens()) {
        enter(name(token));
    }
}

template <typename Helper>
ApiServiceTemplate<Helper>::~ApiServiceTemplate() {
    // Overwrites the proxy secret's bytes before the string releases its storage. An empty string
    // means zero bytes, so nothing is written.
    OPENSSL_cleanse(&m_proxyAuth[0], m_proxyAuth.size());
}

template <typename Helper>
void ApiServiceTemplate<Helper>::startEventLoop() {
    // m_loopStarted is set only after the manager's start returns. A start that threw can
    // therefore be called again, as EventLoopStartsOnce checks.
    if (m_loopStarted) {
        throwApiException(api::ErrorCode::general, "Event loop has been already started");
    }
    m_tokenManager->startEventLoop();
    m_loopStarted = true;
}

template <typename Helper>
void ApiServiceTemplate<Helper>::proxyInfo(api::ProxyInfo& result) {
    result.port = m_proxyPort;
    result.auth = m_proxyAuth;
}

template <typename Helper>
void ApiServiceTemplate<Helper>::nativeInfo(api::NativeInfo& result) {
    result.platform = nativePlatform();
    result.version = kTvlinkVersion;
}

template <typename Helper>
void ApiServiceTemplate<Helper>::queryCerts(std::vector<api::Cert>& result,
                                            const std::string& filter) {
    // m_mutex guards m_tokens, m_certificates and m_connections, which onTokenState also changes
    // under the same lock.
    const std::lock_guard<std::mutex> lock(m_mutex);
    try {
        // Text that is not JSON raises parse_error, and a tag outside int's range raises
        // CertFilterTagError; both become wrongArguments. A JSON type error falls through to the
        // general branch below.
        const CertFilter wanted = parseCertFilter(filter);
        // A filter that asks for neither tag gives an empty list rather than an error, e.g. "{}"
        // or {"tags":[2,7]}.
        if (wanted.tags.count(api::CertTag::user) != 0) {
            for (const auto& [guid, entry] : m_certificates) {
                // An empty tokenGuids set lets every token's certificates through; otherwise only
                // the certificates of the listed tokens are returned.
                if (!wanted.tokenGuids.empty() && wanted.tokenGuids.count(entry.tokenGuid) == 0) {
                    continue;
                }
                api::Cert cert;
                cert.guid = guid;
                cert.body = certificateDer(entry.certificate->x509());
                cert.tags = {api::CertTag::user};
                // __set_ marks the optional field as present. Trusted certificates skip it, so
                // they go out without a tokenGuid.
                cert.__set_tokenGuid(entry.tokenGuid);
                result.push_back(std::move(cert));
            }
        }
        if (wanted.tags.count(api::CertTag::trusted) != 0) {
            // Appended after the token certificates, so user certificates always come first in
            // result.
            appendTrusted(result);
        }
    } catch (const nlohmann::json::parse_error& e) {
        throwApiException(api::ErrorCode::wrongArguments, certFilterErrorText(e));
    } catch (const CertFilterTagError& e) {
        throwApiException(api::ErrorCode::wrongArguments, e.what());
    } catch (const api::Exception&) {
        throw;
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
        throwApiException(api::ErrorCode::general, e.what());
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::appendTrusted(std::vector<api::Cert>& result) const {
    // Called with m_mutex already held. The store has its own lock, taken next.
    X509_STORE* const store = m_certManager->store();
    // Chain building on the proxy's threads sorts the same object list while it looks up.
    if (X509_STORE_lock(store) != 1) {
        THROW_OPENSSL_EXCEPTION();
    }
    // Unlocks the store on every exit, including a throw from makeTrustedCertGuid or
    // certificateDer partway through the loop.
    const ScopeGuard unlock([store] { X509_STORE_unlock(store); });
    STACK_OF(X509_OBJECT)* const objects = X509_STORE_get0_objects(store);
    if (objects == nullptr) {
        THROW_OPENSSL_EXCEPTION();
    }
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* const object = sk_X509_OBJECT_value(objects, i);
        // The store can hold more than certificates (CRLs, for instance); only X509 objects are
        // listed.
        if (X509_OBJECT_get_type(object) != X509_LU_X509) {
            continue;
        }
        X509* const certificate = X509_OBJECT_get0_X509(object);
        api::Cert cert;
        cert.guid = makeTrustedCertGuid(certificate);
        cert.body = certificateDer(certificate);
        cert.tags = {api::CertTag::trusted};
        result.push_back(std::move(cert));
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::queryTokens(std::vector<api::Token>& result) {
    // Only GUIDs are reported, in unordered_map order, so callers must not rely on the order.
    const std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_tokens) {
        api::Token token;
        token.guid = entry.first;
        result.push_back(std::move(token));
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::login(const std::string& tokenGuid, const std::string& pin) {
    // Checked before the lookup, so an empty PIN gives wrongPin even for an unknown GUID, as the
    // Login test expects.
    if (pin.empty()) {
        throwApiException(api::ErrorCode::wrongPin);
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    // The token's login runs with m_mutex held, so onTokenState waits until it returns.
    const auto held = m_tokens.find(tokenGuid);
    if (held == m_tokens.end()) {
        throwApiException(api::ErrorCode::wrongArguments, kNoSuchGuidText);
    }
    try {
        held->second.token->login(pin);
    } catch (const tavinel::pkcs11::PinLockedException& e) {
        throwApiException(api::ErrorCode::blockedPin, e.what());
    } catch (const tavinel::pkcs11::PinIncorrectException& e) {
        throwApiException(api::ErrorCode::wrongPin, e.what());
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
        throwApiException(api::ErrorCode::general, e.what());
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::connect(const std::string& host, int32_t port,
                                         const std::string& certGuid) {
    // Taken modulo 65536 it would bind the certificate to another site.
    if (port < 0 || port > 65535) {
        // Checked before the lock and the lookup, so an out-of-range port is reported even when
        // certGuid is unknown.
        throwApiException(api::ErrorCode::wrongArguments, "Port must be in 0..65535");
    }
    // After the range check, the cast keeps the value exactly.
    const Target target{host, static_cast<uint16_t>(port)};
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto cert = m_certificates.find(certGuid);
    if (cert == m_certificates.end()) {
        throwApiException(api::ErrorCode::wrongArguments, kNoSuchGuidText);
    }
    try {
        const std::string& tokenGuid = cert->second.tokenGuid;
        // at() throws if the certificate's token has no entry; that out_of_range would be reported
        // as a general error.
        const std::shared_ptr<Token> token = m_tokens.at(tokenGuid).token;
        const TokenCert& certificate = *cert->second.certificate;
        // A nullptr key means the token has no key for this certificate. The resulting
        // api::Exception passes the first catch unchanged.
        EVP_PKEY* const key = token->privateKey(certificate);
        if (key == nullptr) {
            throwApiException(api::ErrorCode::privateKeyNotFound);
        }
        // update runs before setCredential, so it also runs on a call whose setCredential then
        // fails.
        m_certManager->update();
        m_credentialKeeper->setCredential(target.host, target.port, key, certificate.x509());
        // From here the keeper holds a context made with this token's key: it is recorded, so
        // that the token's removal takes it away, whatever happens next.
        try {
            recordTarget(tokenGuid, target);
        } catch (...) {
            m_credentialKeeper->removeCredential(target.host, target.port);
            throw;
        }
        logCertificate(certificate.x509());
    } catch (const api::Exception&) {
        throw;
    } catch (const KeyCertMismatch& e) {
        throwApiException(api::ErrorCode::keyMismatch, e.what());
    } catch (const std::exception& e) {
        TVLOG(error) << e.what();
        throwApiException(api::ErrorCode::general, e.what());
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::recordTarget(const std::string& tokenGuid, const Target& target) {
    // operator[] creates the token's set on its first connect; inserting a site already there
    // changes nothing.
    m_connections[tokenGuid].insert(target);
    // The keeper holds one context per site: another token that held the site no longer does.
    for (auto other = m_connections.begin(); other != m_connections.end();) {
        // Example: A holds site.example:443 and B then connects it. A's set loses the site, and if
        // that was A's only site, A's entry is dropped. The current token's set cannot be empty
        // here because it was just inserted into.
        if (other->first != tokenGuid) {
            other->second.erase(target);
        }
        if (other->second.empty()) {
            // erase returns the next iterator, which keeps the loop valid while entries are
            // removed.
            other = m_connections.erase(other);
        } else {
            ++other;
        }
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::onTokenState(const std::shared_ptr<Token>& token,
                                              TokenState state) {
    try {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (state == TokenState::connected) {
            // The name, with all its GUIDs, is computed before anything is forgotten. If a GUID
            // fails, the throw reaches the catch below and the old entries stay, as
            // AFailingGuidLeavesTheTablesAsTheyWere checks.
            const NamedToken named = name(token);
            const auto held = m_tokens.find(named.guid);
            if (held != m_tokens.end()) {
                // m_connections is keyed by the token GUID and left alone here, so the token's
                // sites are still removed when it disconnects later.
                forget(held);  // attached again: fresh certificates, the sites stay
            }
            enter(named);
            return;
        }
        // The GUID is recomputed from the token's identity, so a different object for the same
        // token finds the entry.
        const std::string guid = makeTokenGuid(*token);
        const auto held = m_tokens.find(guid);
        if (held == m_tokens.end()) {
            return;
        }
        // The keeper's contexts are taken away before the token's entries disappear from the
        // tables.
        removeContexts(guid);
        forget(held);
    } catch (const std::exception& e) {
        // Errors are only logged: the token event has no caller to report them to.
        TVLOG(error) << e.what();
    }
}

template <typename Helper>
typename ApiServiceTemplate<Helper>::NamedToken ApiServiceTemplate<Helper>::name(
    const std::shared_ptr<Token>& token) {
    // Every certificate GUID depends on the token GUID, so the token GUID is computed first. A
    // throw anywhere here happens before any table is changed.
    NamedToken named{token, makeTokenGuid(*token), {}};
    for (const auto& certificate : token->certificates()) {
        named.certificates.emplace_back(makeTokenCertGuid(certificate->x509(), named.guid),
                                        certificate.get());
    }
    return named;
}

template <typename Helper>
void ApiServiceTemplate<Helper>::enter(const NamedToken& named) {
    // certGuids lists every certificate of the token, including any whose emplace below finds the
    // GUID already present; forget erases by this list.
    TokenEntry entry{named.token, {}};
    entry.certGuids.reserve(named.certificates.size());
    for (const auto& certificate : named.certificates) {
        entry.certGuids.push_back(certificate.first);
    }
    std::vector<std::string> added;
    try {
        for (const auto& [guid, certificate] : named.certificates) {
            // emplace never overwrites an existing GUID. Only GUIDs actually inserted are tracked,
            // so the rollback removes nothing that was there before.
            if (m_certificates.emplace(guid, CertEntry{certificate, named.guid}).second) {
                added.push_back(guid);
            }
        }
        // If the token GUID is already present, emplace keeps the old entry; onTokenState forgets
        // the old one first.
        m_tokens.emplace(named.guid, std::move(entry));
    } catch (...) {
        // Rolls back the certificates this call inserted, so a failed enter leaves m_certificates
        // as it was.
        for (const std::string& guid : added) {
            m_certificates.erase(guid);
        }
        throw;
    }
}

template <typename Helper>
void ApiServiceTemplate<Helper>::forget(
    typename std::unordered_map<std::string, TokenEntry>::iterator token) noexcept {
    // Erasing a key that is not present does nothing, so a GUID this token never inserted causes
    // no harm.
    for (const std::string& guid : token->second.certGuids) {
        m_certificates.erase(guid);
    }
    // Drops this map's share of the token after its certificates are gone from m_certificates.
    m_tokens.erase(token);
}

template <typename Helper>
void ApiServiceTemplate<Helper>::removeContexts(const std::string& tokenGuid) noexcept {
    const auto connections = m_connections.find(tokenGuid);
    if (connections == m_connections.end()) {
        return;
    }
    // Each site is tried in turn. A failing removal is handed to LogScopeReporter::report and does
    // not stop the rest, which keeps the function noexcept.
    for (const Target& target : connections->second) {
        try {
            m_credentialKeeper->removeCredential(target.host, target.port);
        } catch (const std::exception& e) {
            LogScopeReporter::report(e.what());
        }
    }
    // The token's set is dropped even when some removals failed, so a later disconnect will not
    // try them again.
    m_connections.erase(connections);
}
