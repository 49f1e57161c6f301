// The token in a slot as the PKCS#11 wrapper sees it: identity texts read once from
// CK_TOKEN_INFO, a present flag cleared for good when the token goes, and session opening.
// Made by Slot; shared with the host's token object.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <p11-kit/pkcs11.h>

#include "pkcs11/function-list.h"
#include "pkcs11/session.h"

namespace tavinel {
namespace pkcs11 {

// Hardware and firmware versions as CK_TOKEN_INFO gives them.
struct TokenVersions {
    uint8_t hardwareMajor = 0;
    uint8_t hardwareMinor = 0;
    uint8_t firmwareMajor = 0;
    uint8_t firmwareMinor = 0;
};

class Token {
public:
    Token(const FunctionList* functions, CK_SLOT_ID slot) : m_functions(functions), m_slot(slot) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    CK_SLOT_ID slotId() const { return m_slot; }

    // The CK_TOKEN_INFO fields with trailing blanks cut, each read on its own first call and then
    // cached. All four throw TokenNotPresentException once the token is invalidated.
    const std::string& serialNumber();
    const std::string& model();
    const std::string& manufacturerId();
    const TokenVersions& versions();

    // A session on the token's slot (flags | CKF_SERIAL_SESSION). CKR_TOKEN_NOT_PRESENT from the
    // module invalidates the token before the exception goes on.
    Session openSession(CK_FLAGS flags);
    void invalidate() { m_present.store(false); }
    bool present() const { return m_present.load(); }

private:
    void checkPresent() const;
    CK_TOKEN_INFO readInfo() const;

    const FunctionList* m_functions;
    CK_SLOT_ID m_slot;
    std::atomic<bool> m_present{true};
    std::optional<std::string> m_serialNumber;
    std::optional<std::string> m_model;
    std::optional<std::string> m_manufacturerId;
    std::optional<TokenVersions> m_versions;
};

}  // namespace pkcs11
}  // namespace tavinel
