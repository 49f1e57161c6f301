// Token: cached identity texts and session opening.
#include "pkcs11/token.h"

#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {
namespace {

// A blank-padded fixed-width field cut after its last non-blank character.
std::string trimTrailingBlanks(const CK_UTF8CHAR* field, size_t width) {
    // Counts back from the full width over trailing spaces only. An all-blank field gives an empty
    // string, and inner spaces stay.
    size_t length = width;
    while (length > 0 && field[length - 1] == ' ') {
        --length;
    }
    return std::string(reinterpret_cast<const char*>(field), length);
}

}  // namespace

void Token::checkPresent() const {
    // The flag is cleared by invalidate(), which Slot::update calls when the token leaves. Each
    // accessor below checks it first.
    if (!m_present.load()) {
        throw TokenNotPresentException();
    }
}

CK_TOKEN_INFO Token::readInfo() const {
    CK_TOKEN_INFO info{};
    // Each call re-reads the whole CK_TOKEN_INFO, even when only one field is needed.
    m_functions->getTokenInfo(m_slot, &info);
    return info;
}

const std::string& Token::serialNumber() {
    checkPresent();
    // The text is read once and then cached for the token's lifetime. A cached value is still
    // refused after invalidate(), because checkPresent runs first.
    if (!m_serialNumber) {
        const CK_TOKEN_INFO info = readInfo();
        m_serialNumber = trimTrailingBlanks(info.serialNumber, sizeof info.serialNumber);
    }
    return *m_serialNumber;
}

const std::string& Token::model() {
    checkPresent();
    if (!m_model) {
        const CK_TOKEN_INFO info = readInfo();
        m_model = trimTrailingBlanks(info.model, sizeof info.model);
    }
    return *m_model;
}

const std::string& Token::manufacturerId() {
    checkPresent();
    if (!m_manufacturerId) {
        const CK_TOKEN_INFO info = readInfo();
        m_manufacturerId = trimTrailingBlanks(info.manufacturerID, sizeof info.manufacturerID);
    }
    return *m_manufacturerId;
}

const TokenVersions& Token::versions() {
    checkPresent();
    // The versions are cached like the texts and are never re-read.
    if (!m_versions) {
        const CK_TOKEN_INFO info = readInfo();
        m_versions = TokenVersions{info.hardwareVersion.major, info.hardwareVersion.minor,
                                   info.firmwareVersion.major, info.firmwareVersion.minor};
    }
    return *m_versions;
}

Session Token::openSession(CK_FLAGS flags) {
    checkPresent();
    try {
        return Session(m_functions, m_slot, flags);
    } catch (const TokenNotPresentException& e) {
        invalidate();
        throw e;
    }
}

}  // namespace pkcs11
}  // namespace tavinel
