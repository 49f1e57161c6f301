// What a stored object may hold: each attribute type the token keeps, the classes of object that
// have it and the form of its value. The one description that the object rules check every
// writer's input against and that the reader of object files holds each file to.
#pragma once

#include <p11-kit/pkcs11.h>

#include "bytes.h"

namespace softtoken {
namespace stored_attributes {

// True for a class of object the token keeps: data objects, certificates, public, private and
// secret keys, and its hardware-feature object.
bool isKeptClass(CK_OBJECT_CLASS cls);
// True for a type that some object the token keeps has.
bool isKnown(CK_ATTRIBUTE_TYPE type);
// True when objects of the class have the type.
bool belongsTo(CK_ATTRIBUTE_TYPE type, CK_OBJECT_CLASS cls);
// True when the value has the size its type fixes: one byte for a flag, a CK_ULONG for a number.
// Any size for another type, and for one the token does not know. The reader takes no file
// whose attributes fail this: every entry point reads flags and numbers as such.
bool hasItsSize(CK_ATTRIBUTE_TYPE type, const Bytes& value);
// True when the value is one its type may take: of its size, a date of eight digits (or empty),
// a number within the values PKCS#11 gives it.
bool isValidValue(CK_ATTRIBUTE_TYPE type, const Bytes& value);

}  // namespace stored_attributes
}  // namespace softtoken
