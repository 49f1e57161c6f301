// Object::getAttributes: the two-pass attribute read.
#include "pkcs11/object.h"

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

    AttributeTemplate values;
    for (const CK_ATTRIBUTE& record : lengths) {
        values.add(record);
    }
    std::vector<CK_ATTRIBUTE> records = values.toCkAttributes();
    m_functions->getAttributeValue(m_session, m_handle, records.empty() ? nullptr : records.data(),
                                   records.size());
    return values;
}

}  // namespace pkcs11
}  // namespace tavinel
