// Whether OpenSSL can give keys of a type their ASN.1 method: only through an engine in its tables.
// Both engines ask before they make a key, so that a program which passes an engine explicitly,
// without making it a default for key types, is told why no key comes, and so that neither makes
// a key that another engine's methods would then take for their own.
#pragma once

#include <openssl/engine.h>

// True when an engine in OpenSSL's tables serves the ASN.1 method of key type `type` (this
// engine, or another: OpenSSL then gives the key that one's method).
bool gost_key_type_served(int type);

// Which engine's ASN.1 method OpenSSL gives keys of type `type`: none, `self`, or another, whose
// id is then put in `otherId` (when not null; the engine's own string).
enum class GostKeyTypeOwner { none, self, other };
GostKeyTypeOwner gost_key_type_owner(int type, const ENGINE* self, const char** otherId);
