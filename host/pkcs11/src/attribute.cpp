// makeAttribute: storage of the right class and length for a raw attribute record.
#include "pkcs11/attribute.h"

#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {

// Builds an empty attribute of the class its type belongs to, sized from ulValueLen alone; pValue
// is never read. A type in none of the four lists throws WrongAttributeTypeException.
std::unique_ptr<Attribute> makeAttribute(const CK_ATTRIBUTE& record) {
    const CK_ULONG length = record.ulValueLen;
    switch (record.type) {
// Enum values must be exactly one CK_ULONG wide: with an 8-byte unsigned long, a record announcing
// 4 bytes throws WrongAttributeLengthException. The attribute built just before is freed by its
// unique_ptr on the throw.
#define TV_PKCS11_MAKE_ENUM(name, type, Enum)                 \
    case type: {                                              \
        auto attribute = std::make_unique<name##Attribute>(); \
        if (length != sizeof(CK_ULONG)) {                     \
            throw WrongAttributeLengthException();            \
        }                                                     \
        return attribute;                                     \
    }
// Booleans must announce exactly sizeof(CK_BBOOL), one byte; any other length is refused the same
// way.
#define TV_PKCS11_MAKE_BOOL(name, type)                       \
    case type: {                                              \
        auto attribute = std::make_unique<name##Attribute>(); \
        if (length != sizeof(CK_BBOOL)) {                     \
            throw WrongAttributeLengthException();            \
        }                                                     \
        return attribute;                                     \
    }
// A string of `length` zero bytes; a length of 0 gives an empty string.
#define TV_PKCS11_MAKE_STRING(name, type) \
    case type:                            \
        return std::make_unique<name##Attribute>(std::string(length, '\0'));
// A zero-filled buffer of `length` bytes; no width is enforced here.
#define TV_PKCS11_MAKE_BUFFER(name, type) \
    case type:                            \
        return std::make_unique<name##Attribute>(std::vector<unsigned char>(length, 0));
        // Each list macro expands to one case per attribute it names, so one type listed twice
        // would not compile as a duplicate case label.
        TV_PKCS11_ENUM_ATTRIBUTES(TV_PKCS11_MAKE_ENUM)
        TV_PKCS11_BOOL_ATTRIBUTES(TV_PKCS11_MAKE_BOOL)
        TV_PKCS11_STRING_ATTRIBUTES(TV_PKCS11_MAKE_STRING)
        TV_PKCS11_BUFFER_ATTRIBUTES(TV_PKCS11_MAKE_BUFFER)
#undef TV_PKCS11_MAKE_ENUM
#undef TV_PKCS11_MAKE_BOOL
#undef TV_PKCS11_MAKE_STRING
#undef TV_PKCS11_MAKE_BUFFER
        default:
            throw WrongAttributeTypeException(record.type);
    }
}

}  // namespace pkcs11
}  // namespace tavinel
