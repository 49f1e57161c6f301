// The maker's vendor function list (C_EX_GetFunctionListExtended): the extended token information
// (entry 2) and the profile control (entry 24) that the host's token uses. Made on demand from
// Module::handle, or over a list the caller holds; nothing caches it.
#pragma once

#include <tv_pkcs11_vendor.h>

namespace tavinel {
namespace pkcs11 {

class ExtendedFunctionList {
public:
    // Fetches the list from the loaded library. A module without the export throws
    // FunctionNotSupportedException; a failing call throws the exception of its code; no list, or
    // one without both entries the host calls, throws ModuleAnswerException.
    explicit ExtendedFunctionList(void* library);
    // Over a list the caller already has (a module inside the program); null throws
    // FunctionNotSupportedException, a list without both entries ModuleAnswerException.
    explicit ExtendedFunctionList(TV_FUNCTION_LIST_EXTENDED* list);

    const TV_FUNCTION_LIST_EXTENDED* get() const { return m_list; }

    // Entry 2. The caller sets info->ulSizeofThis to the record's size first.
    void getTokenInfoExtended(CK_SLOT_ID slot, TV_TOKEN_INFO_EXTENDED* info) const;
    // Entry 24: TV_PROFILE_GET_LIST with a TV_PROFILE_LIST*, TV_PROFILE_SELECT with the values.
    void profileControl(CK_SLOT_ID slot, CK_ULONG mode, void* data) const;

private:
    TV_FUNCTION_LIST_EXTENDED* m_list = nullptr;
};

}  // namespace pkcs11
}  // namespace tavinel
