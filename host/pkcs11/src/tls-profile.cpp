// The TLS profile hand-back.
#include "pkcs11/tls-profile.h"

#include "pkcs11/exceptions.h"
#include "tv/pkcs11_answers.h"

namespace tavinel {
namespace pkcs11 {

std::vector<CK_ULONG> selectTlsProfile(const ExtendedFunctionList& vendor, CK_SLOT_ID slot) {
    TV_PROFILE_LIST list{nullptr, 0};
    vendor.profileControl(slot, TV_PROFILE_GET_LIST, &list);
    if (list.ulCount == 0) {
        return {};
    }
    using tv::p11::Kind;
    checkAnswer(tv::p11::checkAnnounced(Kind::Profiles, list.ulCount), vendor.get(), [&] {
        return tv::p11::pastMost("C_EX_ProfileControl", Kind::Profiles, list.ulCount);
    });
    std::vector<CK_ULONG> values(list.ulCount, 0);
    list.pValues = values.data();
    try {
        vendor.profileControl(slot, TV_PROFILE_GET_LIST, &list);
    } catch (const BufferTooSmallException&) {
        throwModuleAnswer(tv::p11::moduleFile(vendor.get()),
                          tv::p11::grewSinceAsked("C_EX_ProfileControl"));
    }
    // A list that grew since its count was asked was written only as far as it fit, and the
    // module would take back as many values as it now has.
    checkAnswer(tv::p11::checkAnswered(list.ulCount, values.size()), vendor.get(), [&] {
        return tv::p11::pastRoom("C_EX_ProfileControl", list.ulCount, values.size());
    });
    vendor.profileControl(slot, TV_PROFILE_SELECT, values.data());
    values.resize(list.ulCount);  // a list that shrank was handed back as the module now has it
    return values;
}

}  // namespace pkcs11
}  // namespace tavinel
