// ExtendedFunctionList: the two vendor entries the host calls, checked like the standard ones.
#include "pkcs11/extended-function-list.h"

#include <dlfcn.h>

#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {

ExtendedFunctionList::ExtendedFunctionList(void* library) {
    auto* getList = library == nullptr ? nullptr
                                       : reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
                                             dlsym(library, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    if (getList == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    checkReturnValue(getList(&m_list));
    if (m_list == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_FAILED);
    }
}

ExtendedFunctionList::ExtendedFunctionList(TV_FUNCTION_LIST_EXTENDED* list) : m_list(list) {
    if (m_list == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
}

void ExtendedFunctionList::getTokenInfoExtended(CK_SLOT_ID slot,
                                                TV_TOKEN_INFO_EXTENDED* info) const {
    if (m_list->C_EX_GetTokenInfoExtended == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    checkReturnValue(m_list->C_EX_GetTokenInfoExtended(slot, info));
}

void ExtendedFunctionList::profileControl(CK_SLOT_ID slot, CK_ULONG mode, void* data) const {
    if (m_list->C_EX_ProfileControl == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    checkReturnValue(m_list->C_EX_ProfileControl(slot, mode, data));
}

}  // namespace pkcs11
}  // namespace tavinel
