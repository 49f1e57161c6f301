// Dispatch from a PKCS#11 return code to its exception class.
#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {
namespace {

// Answers codes outside TV_PKCS11_RETURN_CODES; being in an anonymous namespace, callers can catch
// it only as Pkcs11Exception.
class UnknownException : public Pkcs11Exception {
public:
    const char* what() const noexcept override { return "PKCS11: unknown error"; }
};

}  // namespace

WrongAttributeTypeException::WrongAttributeTypeException(CK_ATTRIBUTE_TYPE type)
    : m_message("Wrong PKCS11 attribute type: " + std::to_string(type)) {}

// Never returns: each listed code throws its stem##Exception, any other value throws
// UnknownException.
void throwPkcs11Exception(CK_RV rv) {
    switch (rv) {
#define TV_PKCS11_THROW_CASE(stem, code) \
    case code:                           \
        throw stem##Exception();
        TV_PKCS11_RETURN_CODES(TV_PKCS11_THROW_CASE)
#undef TV_PKCS11_THROW_CASE
        default:
            throw UnknownException();
    }
}

// The three codes that mean the reader or token went away. dynamic_cast also matches classes
// derived from these three.
bool saysSlotGone(const Pkcs11Exception& e) {
    return dynamic_cast<const SlotIdInvalidException*>(&e) != nullptr ||
           dynamic_cast<const TokenNotPresentException*>(&e) != nullptr ||
           dynamic_cast<const DeviceRemovedException*>(&e) != nullptr;
}

void throwModuleAnswer(const std::string& file, const std::string& what) {
    throw ModuleAnswerException(tv::p11::moduleFault(file, what));
}

// CKR_OK returns; every other code is thrown through throwPkcs11Exception.
void checkReturnValue(CK_RV rv) {
    if (rv != CKR_OK) {
        throwPkcs11Exception(rv);
    }
}

}  // namespace pkcs11
}  // namespace tavinel
