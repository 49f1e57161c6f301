// Typed PKCS#11 attributes: each knows its attribute type and owns its value, so templates can be
// built from values (searches) and filled in place by C_GetAttributeValue (reads). Used by
// AttributeTemplate, Session::findObjects, Object::getAttributes and the host's token code.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

namespace tavinel {
namespace pkcs11 {

// Values of the enumerated attributes: the raw PKCS#11 values (CK_ULONG wide), so a value
// without a named enumerator passes through unchanged.
enum class ObjectClass : CK_ULONG {
    Data = CKO_DATA,
    Certificate = CKO_CERTIFICATE,
    PublicKey = CKO_PUBLIC_KEY,
    PrivateKey = CKO_PRIVATE_KEY,
    SecretKey = CKO_SECRET_KEY,
    HwFeature = CKO_HW_FEATURE,
    DomainParameters = CKO_DOMAIN_PARAMETERS,
    Mechanism = CKO_MECHANISM,
};

enum class CertificateType : CK_ULONG {
    X509 = CKC_X_509,
    X509AttrCert = CKC_X_509_ATTR_CERT,
    Wtls = CKC_WTLS,
};

enum class CertificateCategory : CK_ULONG {
    Unspecified = 0,
    TokenUser = 1,
    Authority = 2,
    OtherEntity = 3,
};

enum class KeyType : CK_ULONG {
    Rsa = CKK_RSA,
    Dsa = CKK_DSA,
    Dh = CKK_DH,
    Ec = CKK_EC,
    GenericSecret = CKK_GENERIC_SECRET,
    Aes = CKK_AES,
    Gost28147 = CKK_GOST28147,
    GostR3410 = CKK_GOSTR3410,
    GostR3411 = CKK_GOSTR3411,
};

class Attribute {
public:
    virtual ~Attribute() = default;
    virtual std::unique_ptr<Attribute> clone() const = 0;
    // Same attribute type and the same value (bytes as stored).
    virtual bool equals(const Attribute& other) const = 0;
    virtual CK_ATTRIBUTE_TYPE type() const = 0;
    // Length of the value as PKCS#11 counts it.
    virtual CK_ULONG size() const = 0;
    // Where PKCS#11 reads or writes the value (pValue of a CK_ATTRIBUTE).
    virtual void* data() = 0;
};

namespace detail {

template <CK_ATTRIBUTE_TYPE Type, typename Value, typename Concrete>
class AttributeValueHolder : public Attribute {
public:
    using ValueType = Value;
    static constexpr CK_ATTRIBUTE_TYPE kType = Type;

    AttributeValueHolder() = default;
    explicit AttributeValueHolder(Value value) : m_value(std::move(value)) {}

    std::unique_ptr<Attribute> clone() const override {
        return std::make_unique<Concrete>(static_cast<const Concrete&>(*this));
    }
    bool equals(const Attribute& other) const override {
        if (other.type() != Type) {
            return false;
        }
        const auto* same = dynamic_cast<const Concrete*>(&other);
        return same != nullptr && same->m_value == m_value;
    }
    CK_ATTRIBUTE_TYPE type() const override { return Type; }
    CK_ULONG size() const override { return sizeof(Value); }
    void* data() override { return &m_value; }

    Value& value() { return m_value; }
    const Value& value() const { return m_value; }

protected:
    Value m_value{};
};

// Stored as the CK_BBOOL byte itself: a module may write any byte value there, which a C++ bool
// must never hold. Constructed from bool; value() is CK_TRUE/CK_FALSE for values we set.
template <CK_ATTRIBUTE_TYPE Type>
class BoolAttribute final : public AttributeValueHolder<Type, CK_BBOOL, BoolAttribute<Type>> {
public:
    BoolAttribute() = default;
    explicit BoolAttribute(bool value)
        : AttributeValueHolder<Type, CK_BBOOL, BoolAttribute<Type>>(value ? CK_TRUE : CK_FALSE) {}
};

template <CK_ATTRIBUTE_TYPE Type, typename Enum>
class EnumAttribute final : public AttributeValueHolder<Type, Enum, EnumAttribute<Type, Enum>> {
    static_assert(sizeof(Enum) == sizeof(CK_ULONG), "enumerated attributes are CK_ULONG wide");

public:
    EnumAttribute() = default;
    explicit EnumAttribute(Enum value)
        : AttributeValueHolder<Type, Enum, EnumAttribute<Type, Enum>>(value) {}
};

template <CK_ATTRIBUTE_TYPE Type>
class StringAttribute final
    : public AttributeValueHolder<Type, std::string, StringAttribute<Type>> {
public:
    StringAttribute() = default;
    explicit StringAttribute(std::string value)
        : AttributeValueHolder<Type, std::string, StringAttribute<Type>>(std::move(value)) {}
    CK_ULONG size() const override { return this->m_value.size(); }
    void* data() override { return &this->m_value[0]; }
};

template <CK_ATTRIBUTE_TYPE Type>
class BufferAttribute final
    : public AttributeValueHolder<Type, std::vector<unsigned char>, BufferAttribute<Type>> {
public:
    BufferAttribute() = default;
    explicit BufferAttribute(std::vector<unsigned char> value)
        : AttributeValueHolder<Type, std::vector<unsigned char>, BufferAttribute<Type>>(
              std::move(value)) {}
    CK_ULONG size() const override { return this->m_value.size(); }
    void* data() override { return this->m_value.empty() ? nullptr : this->m_value.data(); }
};

}  // namespace detail

// The attribute types the wrapper knows; every other type is refused by makeAttribute.
#define TV_PKCS11_ENUM_ATTRIBUTES(X)                                      \
    X(Class, CKA_CLASS, ObjectClass)                                      \
    X(CertificateType, CKA_CERTIFICATE_TYPE, CertificateType)             \
    X(CertificateCategory, CKA_CERTIFICATE_CATEGORY, CertificateCategory) \
    X(KeyType, CKA_KEY_TYPE, KeyType)

#define TV_PKCS11_BOOL_ATTRIBUTES(X)           \
    X(Token, CKA_TOKEN)                        \
    X(Private, CKA_PRIVATE)                    \
    X(Trusted, CKA_TRUSTED)                    \
    X(Sensitive, CKA_SENSITIVE)                \
    X(Encrypt, CKA_ENCRYPT)                    \
    X(Decrypt, CKA_DECRYPT)                    \
    X(Wrap, CKA_WRAP)                          \
    X(Unwrap, CKA_UNWRAP)                      \
    X(Sign, CKA_SIGN)                          \
    X(SignRecover, CKA_SIGN_RECOVER)           \
    X(Verify, CKA_VERIFY)                      \
    X(VerifyRecover, CKA_VERIFY_RECOVER)       \
    X(Derive, CKA_DERIVE)                      \
    X(Extractable, CKA_EXTRACTABLE)            \
    X(Local, CKA_LOCAL)                        \
    X(NeverExtractable, CKA_NEVER_EXTRACTABLE) \
    X(AlwaysSensitive, CKA_ALWAYS_SENSITIVE)   \
    X(Modifiable, CKA_MODIFIABLE)

#define TV_PKCS11_STRING_ATTRIBUTES(X) \
    X(Label, CKA_LABEL)                \
    X(Application, CKA_APPLICATION)

#define TV_PKCS11_BUFFER_ATTRIBUTES(X)                        \
    X(Value, CKA_VALUE)                                       \
    X(ObjectId, CKA_OBJECT_ID)                                \
    X(Issuer, CKA_ISSUER)                                     \
    X(SerialNumber, CKA_SERIAL_NUMBER)                        \
    X(HashOfSubjectPublicKey, CKA_HASH_OF_SUBJECT_PUBLIC_KEY) \
    X(HashOfIssuerPublicKey, CKA_HASH_OF_ISSUER_PUBLIC_KEY)   \
    X(CheckValue, CKA_CHECK_VALUE)                            \
    X(Subject, CKA_SUBJECT)                                   \
    X(Id, CKA_ID)                                             \
    X(Modulus, CKA_MODULUS)                                   \
    X(PublicExponent, CKA_PUBLIC_EXPONENT)                    \
    X(PrivateExponent, CKA_PRIVATE_EXPONENT)                  \
    X(Prime1, CKA_PRIME_1)                                    \
    X(Prime2, CKA_PRIME_2)                                    \
    X(Exponent1, CKA_EXPONENT_1)                              \
    X(Exponent2, CKA_EXPONENT_2)                              \
    X(Coefficient, CKA_COEFFICIENT)

// One concrete class per known type: ClassAttribute, TokenAttribute, LabelAttribute, IdAttribute...
#define TV_PKCS11_ENUM_ALIAS(name, type, Enum) \
    using name##Attribute = detail::EnumAttribute<type, Enum>;
#define TV_PKCS11_BOOL_ALIAS(name, type) using name##Attribute = detail::BoolAttribute<type>;
#define TV_PKCS11_STRING_ALIAS(name, type) using name##Attribute = detail::StringAttribute<type>;
#define TV_PKCS11_BUFFER_ALIAS(name, type) using name##Attribute = detail::BufferAttribute<type>;
TV_PKCS11_ENUM_ATTRIBUTES(TV_PKCS11_ENUM_ALIAS)
TV_PKCS11_BOOL_ATTRIBUTES(TV_PKCS11_BOOL_ALIAS)
TV_PKCS11_STRING_ATTRIBUTES(TV_PKCS11_STRING_ALIAS)
TV_PKCS11_BUFFER_ATTRIBUTES(TV_PKCS11_BUFFER_ALIAS)
#undef TV_PKCS11_ENUM_ALIAS
#undef TV_PKCS11_BOOL_ALIAS
#undef TV_PKCS11_STRING_ALIAS
#undef TV_PKCS11_BUFFER_ALIAS

// Storage of the right kind and length for `record`'s type, holding no value (pValue is ignored):
// false, 0, NUL characters or zero bytes. Throws WrongAttributeTypeException for an unknown type
// and WrongAttributeLengthException for a boolean not 1 byte or an enumeration not CK_ULONG wide.
std::unique_ptr<Attribute> makeAttribute(const CK_ATTRIBUTE& record);

}  // namespace pkcs11
}  // namespace tavinel
