// ExtendedFunctionList: the two vendor entries the host calls, checked like the standard ones.
#include "pkcs11/extended-function-list.h"

#include <dlfcn.h>
#include <link.h>

#include <string>

#include "pkcs11/exceptions.h"
#include "tv/pkcs11_function_list.h"

namespace tavinel {
namespace pkcs11 {

namespace {

// The one check of the vendor's list where it enters the host: both entries the host calls.
void checkList(const TV_FUNCTION_LIST_EXTENDED* list, void* library) {
    // The file name stays empty without a library handle or when dlinfo fails; vendorListFault
    // then gets null instead of a name.
    std::string file;
    link_map* loaded = nullptr;
    // RTLD_DI_LINKMAP yields the loader's link_map entry for this handle, whose l_name is the path
    // the library was loaded from.
    if (library != nullptr && dlinfo(library, RTLD_DI_LINKMAP, &loaded) == 0 && loaded != nullptr) {
        file = loaded->l_name;
    }
    const std::string fault = tv::p11::vendorListFault(list, tv::p11::hostVendorEntries(),
                                                       file.empty() ? nullptr : file.c_str());
    // A non-empty text is the fault found in the list and becomes the exception's message.
    if (!fault.empty()) {
        throw ModuleAnswerException(fault);
    }
}

}  // namespace

ExtendedFunctionList::ExtendedFunctionList(void* library) {
    // A null handle skips dlsym, so both a missing handle and a missing export throw as
    // CKR_FUNCTION_NOT_SUPPORTED.
    auto* getList = library == nullptr ? nullptr
                                       : reinterpret_cast<TV_C_EX_GetFunctionListExtended>(
                                             dlsym(library, TV_EXPORT_GET_FUNCTION_LIST_EXTENDED));
    if (getList == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    // A failing code throws before any check; a CKR_OK answer with a null list is left to
    // checkList to refuse.
    checkReturnValue(getList(&m_list));
    checkList(m_list, library);
}

ExtendedFunctionList::ExtendedFunctionList(TV_FUNCTION_LIST_EXTENDED* list) : m_list(list) {
    if (m_list == nullptr) {
        throwPkcs11Exception(CKR_FUNCTION_NOT_SUPPORTED);
    }
    // No library handle here, so the check runs without a file name.
    checkList(m_list, nullptr);
}

void ExtendedFunctionList::getTokenInfoExtended(CK_SLOT_ID slot,
                                                TV_TOKEN_INFO_EXTENDED* info) const {
    // No null test on the entry: both constructors passed checkList, which required both entries
    // the host calls.
    checkReturnValue(m_list->C_EX_GetTokenInfoExtended(slot, info));
}

void ExtendedFunctionList::profileControl(CK_SLOT_ID slot, CK_ULONG mode, void* data) const {
    checkReturnValue(m_list->C_EX_ProfileControl(slot, mode, data));
}

}  // namespace pkcs11
}  // namespace tavinel
