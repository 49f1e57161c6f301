// What a stored object may hold: each attribute type the token keeps, the classes of object that
// have it, the form of its value and what of that form the reader holds a file to. The one
// description that the object rules check every writer's input against and that the reader of
// object files holds each file to: the writers store nothing the reader would refuse, and the
// reader holds a file only to the size of the flags and numbers the token reads as such, as
// earlier readers did, so objects that earlier versions stored and read back stay readable.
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
// True when the reader of object files takes the value: a flag or number that the token reads as
// such (CKA_TOKEN, CKA_SIGN, CKA_KEY_TYPE, ...) of its size, one byte or a CK_ULONG; any other
// value as it is, also one an earlier version stored at another size (CKA_NAME_HASH_ALGORITHM,
// CKA_JAVA_MIDP_SECURITY_DOMAIN), which the writers no longer take.
bool isReadable(CK_ATTRIBUTE_TYPE type, const Bytes& value);
// True when a writer may store the value: of its type's size (one byte for a flag, a CK_ULONG for
// a number), a flag CK_TRUE or CK_FALSE, a date a day of the calendar as YYYYMMDD (or empty), a
// number within the values PKCS#11 gives it.
bool isValidValue(CK_ATTRIBUTE_TYPE type, const Bytes& value);

}  // namespace stored_attributes
}  // namespace softtoken
