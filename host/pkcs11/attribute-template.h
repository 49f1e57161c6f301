// An ordered set of typed attributes, one per type, ascending by type: search templates built
// from values, and the result of Object::getAttributes. Owns its attributes; movable only.
#pragma once

#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "pkcs11/attribute.h"

namespace tavinel {
namespace pkcs11 {

class AttributeTemplate {
public:
    AttributeTemplate() = default;
    // Typed attributes by value; when a type comes twice the first stays.
    template <typename... Attrs, typename = std::enable_if_t<
                                     (sizeof...(Attrs) > 0) &&
                                     (std::is_base_of_v<Attribute, std::decay_t<Attrs>> && ...)>>
    explicit AttributeTemplate(Attrs... attributes) {
        (insert(std::make_unique<std::decay_t<Attrs>>(std::move(attributes))), ...);
    }
    AttributeTemplate(AttributeTemplate&&) = default;
    AttributeTemplate& operator=(AttributeTemplate&&) = default;
    AttributeTemplate(const AttributeTemplate&) = delete;
    AttributeTemplate& operator=(const AttributeTemplate&) = delete;

    // Adds value-less storage for the record's type and length (makeAttribute) unless the type
    // is present already.
    void add(const CK_ATTRIBUTE& record);
    // The attribute of `type`, or null; cast to the type's concrete class to read its value.
    Attribute* find(CK_ATTRIBUTE_TYPE type) const;
    // One record per attribute, ascending by type, pointing into the attributes' own storage:
    // valid while this template lives unchanged; PKCS#11 may write through them.
    std::vector<CK_ATTRIBUTE> toCkAttributes() const;
    size_t size() const { return m_attributes.size(); }

private:
    void insert(std::unique_ptr<Attribute> attribute);

    std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<Attribute>> m_attributes;
};

}  // namespace pkcs11
}  // namespace tavinel
