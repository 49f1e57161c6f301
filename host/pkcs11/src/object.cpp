// Object::getAttributes: the two-pass attribute read.
#include "pkcs11/object.h"

#include <cstring>

#include "pkcs11/exceptions.h"
#include "tv/pkcs11_answers.h"

namespace tavinel {
namespace pkcs11 {

AttributeTemplate Object::getAttributes(const std::vector<CK_ATTRIBUTE_TYPE>& types) const {
    std::vector<CK_ATTRIBUTE> lengths;
    lengths.reserve(types.size());
    for (const CK_ATTRIBUTE_TYPE type : types) {
        lengths.push_back(CK_ATTRIBUTE{type, nullptr, 0});
    }
    m_functions->getAttributeValue(m_session, m_handle, lengths.empty() ? nullptr : lengths.data(),
                                   lengths.size());

    // Each length is what is allocated for the value.
    AttributeTemplate room;
    for (const CK_ATTRIBUTE& record : lengths) {
        checkReturnValue(tv::p11::checkAttribute(record, 0));
        const tv::p11::Kind kind = tv::p11::kindOf(record.type);
        checkAnswer(tv::p11::checkAnnounced(kind, record.ulValueLen), m_functions->get(), [&] {
            return tv::p11::pastMost("C_GetAttributeValue", kind, record.ulValueLen);
        });
        room.add(record);
    }
    std::vector<CK_ATTRIBUTE> records = room.toCkAttributes();
    try {
        m_functions->getAttributeValue(m_session, m_handle,
                                       records.empty() ? nullptr : records.data(), records.size());
    } catch (const BufferTooSmallException&) {
        throwModuleAnswer(tv::p11::moduleFile(m_functions->get()),
                          tv::p11::grewSinceAsked("C_GetAttributeValue"));
    }

    // Each value as long as the module now says: one that grew was written only as far as it
    // fit (an empty one, read without a buffer, was not written at all), one that shrank ends
    // there, and a fixed-width one must keep its width.
    AttributeTemplate values;
    for (const CK_ATTRIBUTE& record : records) {
        const CK_ULONG given = room.find(record.type)->size();
        const CK_RV read = tv::p11::checkAttributeRead(record, given);
        checkAnswer(read == CKR_BUFFER_TOO_SMALL ? read : CKR_OK, m_functions->get(), [&] {
            return tv::p11::pastRoom("C_GetAttributeValue", record.ulValueLen, given);
        });
        checkReturnValue(read);
        values.add(CK_ATTRIBUTE{record.type, nullptr, record.ulValueLen});
        if (record.ulValueLen != 0) {
            std::memcpy(values.find(record.type)->data(), record.pValue, record.ulValueLen);
        }
    }
    return values;
}

}  // namespace pkcs11
}  // namespace tavinel
