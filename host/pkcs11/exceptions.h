// PKCS#11 failures as exceptions: one class per return code, so callers catch exactly the
// conditions they handle (BufferTooSmall, TokenNotPresent, PinIncorrect, ...). Used by every
// class of the host's PKCS#11 wrapper and by the token layer above it.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <p11-kit/pkcs11.h>

#include "tv/pkcs11_function_list.h"

namespace tavinel {
namespace pkcs11 {

// Common base; catching it catches every PKCS#11 failure of the wrapper.
class Pkcs11Exception : public std::exception {};

// X(ClassStem, CKR_NAME): the return codes that have a class of their own, ascending by value.
#define TV_PKCS11_RETURN_CODES(X)                                          \
    X(Cancel, CKR_CANCEL)                                                  \
    X(HostMemory, CKR_HOST_MEMORY)                                         \
    X(SlotIdInvalid, CKR_SLOT_ID_INVALID)                                  \
    X(GeneralError, CKR_GENERAL_ERROR)                                     \
    X(FunctionFailed, CKR_FUNCTION_FAILED)                                 \
    X(ArgumentsBad, CKR_ARGUMENTS_BAD)                                     \
    X(NoEvent, CKR_NO_EVENT)                                               \
    X(NeedToCreateThreads, CKR_NEED_TO_CREATE_THREADS)                     \
    X(CantLock, CKR_CANT_LOCK)                                             \
    X(AttributeReadOnly, CKR_ATTRIBUTE_READ_ONLY)                          \
    X(AttributeSensitive, CKR_ATTRIBUTE_SENSITIVE)                         \
    X(AttributeTypeInvalid, CKR_ATTRIBUTE_TYPE_INVALID)                    \
    X(AttributeValueInvalid, CKR_ATTRIBUTE_VALUE_INVALID)                  \
    X(DataInvalid, CKR_DATA_INVALID)                                       \
    X(DataLenRange, CKR_DATA_LEN_RANGE)                                    \
    X(DeviceError, CKR_DEVICE_ERROR)                                       \
    X(DeviceMemory, CKR_DEVICE_MEMORY)                                     \
    X(DeviceRemoved, CKR_DEVICE_REMOVED)                                   \
    X(EncryptedDataInvalid, CKR_ENCRYPTED_DATA_INVALID)                    \
    X(EncryptedDataLenRange, CKR_ENCRYPTED_DATA_LEN_RANGE)                 \
    X(FunctionCanceled, CKR_FUNCTION_CANCELED)                             \
    X(FunctionNotParallel, CKR_FUNCTION_NOT_PARALLEL)                      \
    X(FunctionNotSupported, CKR_FUNCTION_NOT_SUPPORTED)                    \
    X(KeyHandleInvalid, CKR_KEY_HANDLE_INVALID)                            \
    X(KeySizeRange, CKR_KEY_SIZE_RANGE)                                    \
    X(KeyTypeInconsistent, CKR_KEY_TYPE_INCONSISTENT)                      \
    X(KeyNotNeeded, CKR_KEY_NOT_NEEDED)                                    \
    X(KeyChanged, CKR_KEY_CHANGED)                                         \
    X(KeyNeeded, CKR_KEY_NEEDED)                                           \
    X(KeyIndigestible, CKR_KEY_INDIGESTIBLE)                               \
    X(KeyFunctionNotPermitted, CKR_KEY_FUNCTION_NOT_PERMITTED)             \
    X(KeyNotWrappable, CKR_KEY_NOT_WRAPPABLE)                              \
    X(KeyUnextractable, CKR_KEY_UNEXTRACTABLE)                             \
    X(MechanismInvalid, CKR_MECHANISM_INVALID)                             \
    X(MechanismParamInvalid, CKR_MECHANISM_PARAM_INVALID)                  \
    X(ObjectHandleInvalid, CKR_OBJECT_HANDLE_INVALID)                      \
    X(OperationActive, CKR_OPERATION_ACTIVE)                               \
    X(OperationNotInitialized, CKR_OPERATION_NOT_INITIALIZED)              \
    X(PinIncorrect, CKR_PIN_INCORRECT)                                     \
    X(PinInvalid, CKR_PIN_INVALID)                                         \
    X(PinLenRange, CKR_PIN_LEN_RANGE)                                      \
    X(PinExpired, CKR_PIN_EXPIRED)                                         \
    X(PinLocked, CKR_PIN_LOCKED)                                           \
    X(SessionClosed, CKR_SESSION_CLOSED)                                   \
    X(SessionCount, CKR_SESSION_COUNT)                                     \
    X(SessionHandleInvalid, CKR_SESSION_HANDLE_INVALID)                    \
    X(SessionParallelNotSupported, CKR_SESSION_PARALLEL_NOT_SUPPORTED)     \
    X(SessionReadOnly, CKR_SESSION_READ_ONLY)                              \
    X(SessionExists, CKR_SESSION_EXISTS)                                   \
    X(SessionReadOnlyExists, CKR_SESSION_READ_ONLY_EXISTS)                 \
    X(SessionReadWriteSoExists, CKR_SESSION_READ_WRITE_SO_EXISTS)          \
    X(SignatureInvalid, CKR_SIGNATURE_INVALID)                             \
    X(SignatureLenRange, CKR_SIGNATURE_LEN_RANGE)                          \
    X(TemplateIncomplete, CKR_TEMPLATE_INCOMPLETE)                         \
    X(TemplateInconsistent, CKR_TEMPLATE_INCONSISTENT)                     \
    X(TokenNotPresent, CKR_TOKEN_NOT_PRESENT)                              \
    X(TokenNotRecognized, CKR_TOKEN_NOT_RECOGNIZED)                        \
    X(TokenWriteProtected, CKR_TOKEN_WRITE_PROTECTED)                      \
    X(UnwrappingKeyHandleInvalid, CKR_UNWRAPPING_KEY_HANDLE_INVALID)       \
    X(UnwrappingKeySizeRange, CKR_UNWRAPPING_KEY_SIZE_RANGE)               \
    X(UnwrappingKeyTypeInconsistent, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT) \
    X(UserAlreadyLoggedIn, CKR_USER_ALREADY_LOGGED_IN)                     \
    X(UserNotLoggedIn, CKR_USER_NOT_LOGGED_IN)                             \
    X(UserPinNotInitialized, CKR_USER_PIN_NOT_INITIALIZED)                 \
    X(UserTypeInvalid, CKR_USER_TYPE_INVALID)                              \
    X(UserAnotherAlreadyLoggedIn, CKR_USER_ANOTHER_ALREADY_LOGGED_IN)      \
    X(UserTooManyTypes, CKR_USER_TOO_MANY_TYPES)                           \
    X(WrappedKeyInvalid, CKR_WRAPPED_KEY_INVALID)                          \
    X(WrappedKeyLenRange, CKR_WRAPPED_KEY_LEN_RANGE)                       \
    X(WrappingKeyHandleInvalid, CKR_WRAPPING_KEY_HANDLE_INVALID)           \
    X(WrappingKeySizeRange, CKR_WRAPPING_KEY_SIZE_RANGE)                   \
    X(WrappingKeyTypeInconsistent, CKR_WRAPPING_KEY_TYPE_INCONSISTENT)     \
    X(RandomSeedNotSupported, CKR_RANDOM_SEED_NOT_SUPPORTED)               \
    X(RandomNoRng, CKR_RANDOM_NO_RNG)                                      \
    X(DomainParamsInvalid, CKR_DOMAIN_PARAMS_INVALID)                      \
    X(BufferTooSmall, CKR_BUFFER_TOO_SMALL)                                \
    X(SavedStateInvalid, CKR_SAVED_STATE_INVALID)                          \
    X(InformationSensitive, CKR_INFORMATION_SENSITIVE)                     \
    X(StateUnsaveable, CKR_STATE_UNSAVEABLE)                               \
    X(CryptokiNotInitialized, CKR_CRYPTOKI_NOT_INITIALIZED)                \
    X(CryptokiAlreadyInitialized, CKR_CRYPTOKI_ALREADY_INITIALIZED)        \
    X(MutexBad, CKR_MUTEX_BAD)                                             \
    X(MutexNotLocked, CKR_MUTEX_NOT_LOCKED)                                \
    X(NewPinMode, CKR_NEW_PIN_MODE)                                        \
    X(NextOtp, CKR_NEXT_OTP)                                               \
    X(FunctionRejected, CKR_FUNCTION_REJECTED)

#define TV_PKCS11_DECLARE_EXCEPTION(stem, code)                                 \
    class stem##Exception : public Pkcs11Exception {                            \
    public:                                                                     \
        const char* what() const noexcept override { return "PKCS11: " #code; } \
    };
TV_PKCS11_RETURN_CODES(TV_PKCS11_DECLARE_EXCEPTION)
#undef TV_PKCS11_DECLARE_EXCEPTION

// An attribute type the wrapper has no class for.
class WrongAttributeTypeException : public Pkcs11Exception {
public:
    explicit WrongAttributeTypeException(CK_ATTRIBUTE_TYPE type);
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A boolean or enumerated attribute whose length does not fit its kind.
class WrongAttributeLengthException : public Pkcs11Exception {
public:
    const char* what() const noexcept override { return "Wrong PKCS11 attribute length"; }
};

// An answer of the module that no token gives (a count past the room given or past its bound, a
// list or search without end, an empty entry of its vendor's list), in the words every program
// gives for it (tv/pkcs11_answers.h): "PKCS#11 module FILE: WHAT".
class ModuleAnswerException : public Pkcs11Exception {
public:
    explicit ModuleAnswerException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// Throws ModuleAnswerException naming the module's file.
[[noreturn]] void throwModuleAnswer(const std::string& file, const std::string& what);

// Throws ModuleAnswerException for the module of `list` (its standard or vendor's list) unless
// `check` (an answer's check in tv/pkcs11_answers.h) is CKR_OK; `what()` gives the words, made
// only then.
template <typename List, typename What>
void checkAnswer(CK_RV check, const List* list, What what) {
    if (check != CKR_OK) {
        throwModuleAnswer(tv::p11::moduleFile(list), what());
    }
}

// The slot, or the token in it, went away since the slot list was read (tv::p11::slotGone): the
// slot is left out of what the caller lists.
bool saysSlotGone(const Pkcs11Exception& e);

// Throws the exception of `rv` (a value other than CKR_OK); codes without a class of their own
// reach the caller as Pkcs11Exception with the text "PKCS11: unknown error".
[[noreturn]] void throwPkcs11Exception(CK_RV rv);

// Throws the exception of `rv` unless it is CKR_OK: the check after every call into a module.
void checkReturnValue(CK_RV rv);

}  // namespace pkcs11
}  // namespace tavinel
