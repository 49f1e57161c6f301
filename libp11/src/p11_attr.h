// Attribute reads on token objects and owning attribute-template builders, used by every part of
// the token access library that reads or creates objects.
#pragma once

#include <openssl/bn.h>

#include "libp11.h"
#include "p11_session.h"
#include "tv/pkcs11_answers.h"

int pkcs11_getattr(CK_FUNCTION_LIST* method, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                   CK_ATTRIBUTE_TYPE type, void* value, size_t* size);
int pkcs11_getattr_val(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void* value, size_t size);
// A NULL value asks for the size, which must not be past the most of the type's kind of value
// (tv/pkcs11_answers.h).
int pkcs11_getattr_var(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                       void* value, size_t* size);
// The size of a value of the kind the caller knows it to be (a certificate), bounded by it.
int pkcs11_getattr_size(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        tv::p11::Kind kind, size_t* size);
int pkcs11_getattr_bn(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                      BIGNUM** bn);
int pkcs11_ref_getattr(p11_key_ref* ref, CK_ATTRIBUTE_TYPE type, void* value, size_t* size);
int pkcs11_ref_getattr_bn(p11_key_ref* ref, CK_ATTRIBUTE_TYPE type, BIGNUM** bn);

// Sets one attribute of a token object; with copy given, also hands back an owned copy of the value
// (one byte at least) for the caller's cache. 0, or -1 with the error raised (a failed copy in the
// name of function).
int pkcs11_setattr_copy(PKCS11_TOKEN* token, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        const void* value, size_t length, unsigned char** copy,
                        const char* function);

// Template entries own copies of their values; pkcs11_zap_attrs frees them, last first.
typedef int (*pkcs11_i2d_fn)(const void* object, unsigned char** out);
void pkcs11_addattr(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, const void* data, size_t size);
void pkcs11_addattr_bool(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, CK_BBOOL value);
void pkcs11_addattr_int(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, CK_ULONG value);
void pkcs11_addattr_s(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, const char* text);
void pkcs11_addattr_obj(CK_ATTRIBUTE* entry, CK_ATTRIBUTE_TYPE type, pkcs11_i2d_fn encode,
                        const void* object);
void pkcs11_zap_attrs(CK_ATTRIBUTE* attributes, unsigned int count);
