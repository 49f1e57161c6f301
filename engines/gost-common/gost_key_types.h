// Whether OpenSSL can give keys of a type their ASN.1 method: only through an engine in its tables.
// Both engines ask before they make a key, so that a program which passes an engine explicitly,
// without making it a default for key types, is told why no key comes.
#pragma once

// True when an engine in OpenSSL's tables serves the ASN.1 method of key type `type` (this
// engine, or another: OpenSSL then gives the key that one's method).
bool gost_key_type_served(int type);
