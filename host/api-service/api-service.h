// The handler of ApiService: tokens, certificates, PIN login, the proxy's address and secret, and
// the binding of a token certificate to a remote site (a TLS context in the keeper). Keeps the
// attached tokens and their certificates under their GUIDs, following the token manager's signal.
// Built once by the program after the token layer and the proxy; tests use a stub helper.
#pragma once

// Before any PKCS#11 header: p11-kit's pkcs11.h defines public_data as a macro, a name Boost.Log's
// records use.
#include "logger.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ApiService.h"
#include "cert-manager.h"
#include "credential-keeper.h"
#include "token-cert.h"
#include "token-manager.h"

// What the service works with: the token manager (tokens(), startEventLoop()), the trust store
// (store(), update()), the tokens (identity texts, certificates(), login(), privateKey()) and
// the states of the manager's signal (connected, disconnected).
struct ApiServiceHelper {
    using TokenManager = TokenManagerTemplate<TokenManagerHelper>;
    using CertManager = CertManagerTemplate<CertManagerHelper>;
    using Token = TokenManagerHelper::Token;
    using TokenState = ::TokenState;
};

template <typename Helper>
class ApiServiceTemplate final : public api::ApiServiceIf {
public:
    using TokenManager = typename Helper::TokenManager;
    using CertManager = typename Helper::CertManager;
    using Token = typename Helper::Token;
    using TokenState = typename Helper::TokenState;

    // Borrows the three parts; enters the tokens present now. `proxyAuth` is copied.
    ApiServiceTemplate(TokenManager* tokenManager, CertManager* certManager,
                       CredentialKeeper* credentialKeeper, uint16_t proxyPort,
                       const std::string& proxyAuth);
    ~ApiServiceTemplate() override;
    ApiServiceTemplate(const ApiServiceTemplate&) = delete;
    ApiServiceTemplate& operator=(const ApiServiceTemplate&) = delete;

    void startEventLoop() override;
    void proxyInfo(api::ProxyInfo& result) override;
    void nativeInfo(api::NativeInfo& result) override;
    void queryCerts(std::vector<api::Cert>& result, const std::string& filter) override;
    void queryTokens(std::vector<api::Token>& result) override;
    void login(const std::string& tokenGuid, const std::string& pin) override;
    // Port outside 0..65535: wrongArguments. The target is recorded once its TLS context is
    // set; a site later connected with another token's certificate belongs to that token.
    void connect(const std::string& host, int32_t port, const std::string& certGuid) override;

    // The token manager's signal. A removed token takes its certificates and the TLS contexts
    // of the sites it still holds with it. Failures are logged, never thrown.
    void onTokenState(const std::shared_ptr<Token>& token, TokenState state);

private:
    struct CertEntry {
        const TokenCert* certificate;  // owned by the token, which the token table keeps alive
        std::string tokenGuid;
    };
    struct TokenEntry {
        std::shared_ptr<Token> token;
        std::vector<std::string> certGuids;
    };
    struct Target {
        std::string host;
        uint16_t port;
        bool operator<(const Target& other) const;
    };
    // A token with its GUID and its certificates' GUIDs, all computed before a table changes.
    struct NamedToken {
        std::shared_ptr<Token> token;
        std::string guid;
        std::vector<std::pair<std::string, const TokenCert*>> certificates;
    };

    static NamedToken name(const std::shared_ptr<Token>& token);
    // The following run under m_mutex.
    void enter(const NamedToken& named);
    void forget(typename std::unordered_map<std::string, TokenEntry>::iterator token) noexcept;
    void removeContexts(const std::string& tokenGuid) noexcept;
    void recordTarget(const std::string& tokenGuid, const Target& target);
    void appendTrusted(std::vector<api::Cert>& result) const;

    TokenManager* m_tokenManager;
    CertManager* m_certManager;
    CredentialKeeper* m_credentialKeeper;
    const uint16_t m_proxyPort;
    std::string m_proxyAuth;
    bool m_loopStarted = false;
    std::mutex m_mutex;
    std::unordered_map<std::string, CertEntry> m_certificates;
    std::unordered_map<std::string, TokenEntry> m_tokens;
    // The sites whose keeper context each token set last; a site is held by one token at most.
    std::unordered_map<std::string, std::set<Target>> m_connections;
};

extern template class ApiServiceTemplate<ApiServiceHelper>;
