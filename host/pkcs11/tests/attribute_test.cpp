// Typed attributes and templates: storage made from raw records, order, duplicates, equality.
#include <gtest/gtest.h>

#include "pkcs11/attribute-template.h"
#include "pkcs11/exceptions.h"

namespace tavinel {
namespace pkcs11 {
namespace {

TEST(MakeAttribute, MakesValuelessStorageOfTheRightKind) {
    int dummy = 7;
    // pValue is ignored: the storage is zero-filled, so the dummy 7 still reads as CK_FALSE.
    auto token = makeAttribute(CK_ATTRIBUTE{CKA_TOKEN, &dummy, 1});
    auto* asBool = dynamic_cast<TokenAttribute*>(token.get());
    ASSERT_NE(asBool, nullptr);
    EXPECT_EQ(asBool->value(), CK_FALSE);
    EXPECT_EQ(token->size(), 1u);

    // A class attribute needs exactly sizeof(CK_ULONG) bytes.
    auto cls = makeAttribute(CK_ATTRIBUTE{CKA_CLASS, nullptr, sizeof(CK_ULONG)});
    ASSERT_NE(dynamic_cast<ClassAttribute*>(cls.get()), nullptr);
    EXPECT_EQ(static_cast<CK_ULONG>(dynamic_cast<ClassAttribute&>(*cls).value()), 0u);

    auto label = makeAttribute(CK_ATTRIBUTE{CKA_LABEL, nullptr, 5});
    auto* asString = dynamic_cast<LabelAttribute*>(label.get());
    ASSERT_NE(asString, nullptr);
    // A string attribute gets as many NUL characters as the record's length.
    EXPECT_EQ(asString->value(), std::string(5, '\0'));
    EXPECT_EQ(label->size(), 5u);

    auto id = makeAttribute(CK_ATTRIBUTE{CKA_ID, nullptr, 0});
    ASSERT_NE(dynamic_cast<IdAttribute*>(id.get()), nullptr);
    EXPECT_EQ(id->size(), 0u);
    // A zero-length attribute has no storage, so data() is null rather than an empty buffer.
    EXPECT_EQ(id->data(), nullptr);

    auto value = makeAttribute(CK_ATTRIBUTE{CKA_VALUE, nullptr, 3});
    EXPECT_EQ(dynamic_cast<ValueAttribute&>(*value).value(), std::vector<unsigned char>(3, 0));
}

TEST(MakeAttribute, RefusesUnknownTypesAndWrongLengths) {
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG length;
        const char* text;
    };
    // The lengths must match the type's width exactly, so 0 is refused for a bool. Types without
    // an attribute class are refused, with their number printed in decimal.
    const Case cases[] = {
        {CKA_TOKEN, 4, "Wrong PKCS11 attribute length"},
        {CKA_TOKEN, 0, "Wrong PKCS11 attribute length"},
        {CKA_CLASS, 1, "Wrong PKCS11 attribute length"},
        {CKA_KEY_TYPE, 4, "Wrong PKCS11 attribute length"},  // 32-bit width is not CK_ULONG here
        {CKA_START_DATE, 8, "Wrong PKCS11 attribute type: 272"},
        {CKA_MODULUS_BITS, sizeof(CK_ULONG), "Wrong PKCS11 attribute type: 289"},
        {CKA_VENDOR_DEFINED | 1, 4, "Wrong PKCS11 attribute type: 2147483649"},
    };
    for (const Case& c : cases) {
        try {
            makeAttribute(CK_ATTRIBUTE{c.type, nullptr, c.length});
            // ADD_FAILURE records the failure but lets the loop go on to the remaining cases.
            ADD_FAILURE() << "no exception for type " << c.type;
        } catch (const Pkcs11Exception& e) {
            EXPECT_STREQ(e.what(), c.text) << c.type;
        }
    }
}

TEST(AttributeTemplate, RecordsAscendByTypeAndPointIntoStorage) {
    // The attributes are given out of order on purpose. The records come back sorted by ascending
    // type code: CKA_CLASS, CKA_TOKEN, CKA_CERTIFICATE_TYPE, CKA_ID.
    AttributeTemplate search(TokenAttribute(true), ClassAttribute(ObjectClass::Certificate),
                             CertificateTypeAttribute(CertificateType::X509),
                             IdAttribute({1, 2, 3}));
    const std::vector<CK_ATTRIBUTE> records = search.toCkAttributes();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].type, CKA_CLASS);
    EXPECT_EQ(records[0].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(*static_cast<CK_ULONG*>(records[0].pValue), CKO_CERTIFICATE);
    EXPECT_EQ(records[1].type, CKA_TOKEN);
    EXPECT_EQ(records[1].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<CK_BBOOL*>(records[1].pValue), CK_TRUE);
    EXPECT_EQ(records[2].type, CKA_CERTIFICATE_TYPE);
    EXPECT_EQ(records[2].ulValueLen, sizeof(CK_ULONG));
    EXPECT_EQ(records[3].type, CKA_ID);
    EXPECT_EQ(records[3].ulValueLen, 3u);

    // A module writes through the records into the template's own storage.
    static_cast<unsigned char*>(records[3].pValue)[0] = 9;
    // find returns the stored attribute itself, so the byte written through the record shows here.
    EXPECT_EQ(dynamic_cast<IdAttribute*>(search.find(CKA_ID))->value(),
              (std::vector<unsigned char>{9, 2, 3}));
    // An absent type gives null.
    EXPECT_EQ(search.find(CKA_LABEL), nullptr);
}

TEST(AttributeTemplate, FirstOfATypeStays) {
    // The second IdAttribute is dropped rather than replacing the first, so the size stays 1.
    AttributeTemplate values(IdAttribute({1}), IdAttribute({2, 2}));
    EXPECT_EQ(values.size(), 1u);
    EXPECT_EQ(dynamic_cast<IdAttribute*>(values.find(CKA_ID))->value(),
              std::vector<unsigned char>{1});

    // A raw record for a type already present is ignored, even with another length. It neither
    // resizes nor replaces the stored value.
    values.add(CK_ATTRIBUTE{CKA_ID, nullptr, 10});
    EXPECT_EQ(dynamic_cast<IdAttribute*>(values.find(CKA_ID))->value(),
              std::vector<unsigned char>{1});
    values.add(CK_ATTRIBUTE{CKA_LABEL, nullptr, 2});
    EXPECT_EQ(values.size(), 2u);
    // Unknown types still throw from add, the same as from makeAttribute.
    EXPECT_THROW(values.add(CK_ATTRIBUTE{CKA_START_DATE, nullptr, 8}), WrongAttributeTypeException);
}

TEST(Attribute, EqualityNeedsSameTypeAndBytes) {
    const IdAttribute id({1, 2});
    EXPECT_TRUE(id.equals(IdAttribute({1, 2})));
    // Length counts: a trailing zero byte makes the values unequal.
    EXPECT_FALSE(id.equals(IdAttribute({1, 2, 0})));
    EXPECT_FALSE(id.equals(ValueAttribute({1, 2})));
    EXPECT_TRUE(LabelAttribute("a").equals(LabelAttribute("a")));
    // The same value under another attribute type is unequal, even when both use string storage.
    EXPECT_FALSE(LabelAttribute("a").equals(ApplicationAttribute("a")));
    // An embedded NUL makes the length 2, so this differs from "a".
    EXPECT_FALSE(LabelAttribute(std::string("a\0", 2)).equals(LabelAttribute("a")));
    EXPECT_TRUE(TokenAttribute(true).equals(TokenAttribute(true)));
    EXPECT_FALSE(TokenAttribute(true).equals(PrivateAttribute(true)));

    // Booleans compare as stored bytes, not as truth values.
    TokenAttribute odd(true);
    // value() hands back the stored byte itself, which allows values other than CK_TRUE.
    odd.value() = 2;
    EXPECT_FALSE(odd.equals(TokenAttribute(true)));

    const std::unique_ptr<Attribute> copy = id.clone();
    EXPECT_TRUE(copy->equals(id));
    // clone copies the storage: the copy is equal but does not share the buffer.
    EXPECT_NE(copy->data(), const_cast<IdAttribute&>(id).data());
}

}  // namespace
}  // namespace pkcs11
}  // namespace tavinel
