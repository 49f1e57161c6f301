// AttributeTemplate: the ordered, owning set of typed attributes.
#include "pkcs11/attribute-template.h"

namespace tavinel {
namespace pkcs11 {

void AttributeTemplate::insert(std::unique_ptr<Attribute> attribute) {
    const CK_ATTRIBUTE_TYPE type = attribute->type();
    // try_emplace leaves an existing entry untouched, so when a type is added twice the first
    // attribute stays and the second is destroyed with its unique_ptr when this returns.
    m_attributes.try_emplace(type, std::move(attribute));
}

void AttributeTemplate::add(const CK_ATTRIBUTE& record) {
    insert(makeAttribute(record));
}

Attribute* AttributeTemplate::find(CK_ATTRIBUTE_TYPE type) const {
    const auto it = m_attributes.find(type);
    return it == m_attributes.end() ? nullptr : it->second.get();
}

std::vector<CK_ATTRIBUTE> AttributeTemplate::toCkAttributes() const {
    std::vector<CK_ATTRIBUTE> records;
    records.reserve(m_attributes.size());
    for (const auto& [type, attribute] : m_attributes) {
        // Each record points into the attribute's own storage, so the vector is usable only while
        // this template keeps those attributes, and a module writing through it fills the template
        // itself.
        records.push_back(CK_ATTRIBUTE{type, attribute->data(), attribute->size()});
    }
    return records;
}

}  // namespace pkcs11
}  // namespace tavinel
