// Standalone device list.
#include "standalone/devices.h"

#include <openssl/err.h>

#include <algorithm>
#include <string_view>

#include "p11/session.h"
#include "tv/pkcs11_answers.h"
#include "util/errors.h"

namespace tveng {
namespace {

// A fixed-size token-info field without the blanks that pad it.
std::string_view fieldView(const CK_UTF8CHAR* field, size_t size) {
    std::string_view view(reinterpret_cast<const char*>(field), size);
    const size_t last = view.find_last_not_of(' ');
    return last == std::string_view::npos ? std::string_view() : view.substr(0, last + 1);
}

std::string_view fieldOf(const CK_TOKEN_INFO& info, UriAttribute attribute) {
    switch (attribute) {
        case UriAttribute::manufacturer:
            return fieldView(info.manufacturerID, sizeof info.manufacturerID);
        case UriAttribute::serial:
            return fieldView(info.serialNumber, sizeof info.serialNumber);
        case UriAttribute::model:
            return fieldView(info.model, sizeof info.model);
        default:
            return fieldView(info.label, sizeof info.label);
    }
}

}  // namespace

bool isTokenAttribute(UriAttribute attribute) {
    return attribute == UriAttribute::manufacturer || attribute == UriAttribute::serial ||
           attribute == UriAttribute::model || attribute == UriAttribute::token;
}

int readDevices(CK_FUNCTION_LIST_PTR functions, std::vector<Device>& out) {
    using tv::p11::Kind;
    out.clear();
    std::vector<CK_SLOT_ID> slots;
    CK_RV rv = CKR_BUFFER_TOO_SMALL;
    // A token put in between the count and the list makes the list grow; it is asked for again,
    // a few times only, so that a module that always says so cannot keep the caller.
    int attempt = 0;
    for (; attempt < tv::p11::kListAttempts && rv == CKR_BUFFER_TOO_SMALL; ++attempt) {
        CK_ULONG count = 0;
        rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK || count == 0) {
            slots.clear();
            break;
        }
        if (acceptedAnswer(tv::p11::checkAnnounced(Kind::Slots, count), functions, [&] {
                return tv::p11::pastMost("C_GetSlotList", Kind::Slots, count);
            }) != 1) {
            return 0;
        }
        slots.resize(count);
        rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
        // Answered CKR_OK, a longer list was written only as far as it fit.
        if (rv == CKR_OK &&
            acceptedAnswer(tv::p11::checkAnswered(count, slots.size()), functions, [&] {
                return tv::p11::pastRoom("C_GetSlotList", count, slots.size());
            }) != 1) {
            return 0;
        }
        slots.resize(rv == CKR_OK ? count : 0);
    }
    if (rv == CKR_BUFFER_TOO_SMALL && attempt == tv::p11::kListAttempts) {
        refuseAnswer(functions, tv::p11::listKeptGrowing("C_GetSlotList"));
        return 0;
    }
    for (size_t i = 0; rv == CKR_OK && i < slots.size(); ++i) {
        Device device{slots[i], {}};
        rv = functions->C_GetTokenInfo(device.slot, &device.info);
        // A token pulled since the list was read is left out, not a failure of the others.
        if (tv::p11::slotGone(rv)) {
            rv = CKR_OK;
            continue;
        }
        out.push_back(device);
    }
    if (rv != CKR_OK) {
        out.clear();
        TVENG_ERR(reasonOfCkRv(rv));
        return 0;
    }
    return 1;
}

void keepMatchingDevices(std::vector<Device>& devices, UriAttribute attribute,
                         const tv::SecureBytes& value) {
    const std::string_view wanted(reinterpret_cast<const char*>(value.data()), value.size());
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&](const Device& device) {
                                     return fieldOf(device.info, attribute) != wanted;
                                 }),
                  devices.end());
}

}  // namespace tveng
