// The engine key: the (operations table, instance) object that an RSA or EC_KEY made by the
// engine carries in two ex_data slots. Token keys and software GOST keys fill its table; the
// engine's RSA, EC_KEY and GOST methods call through it.
#pragma once

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <cstddef>

namespace tveng {

struct EngKeyObj;
// Slots in order; each takes the key first. Arguments beyond the key are kind-specific, so the
// slots past 1 are untyped and cast by the kind that defines them.
struct EngKeyOps {
    void (*free)(EngKeyObj*);
    int (*algorithm)(const EngKeyObj*);
    int (*sign)(EngKeyObj*, const unsigned char*, size_t, unsigned char*, size_t*, void*);
    int (*verify)(EngKeyObj*, const unsigned char*, size_t, const unsigned char*, size_t);
    void* encrypt;
    int (*invalidate)(EngKeyObj*);
    void* slot6;  // RSA decrypt / GOST derive_keg / ECDSA curve NID
    void* slot7;  // GOST derive_vko / ECDSA compute_key
    void* slot8;  // GOST decrypt / ECDSA clone
    void* derive;
    void* generate;
    void* set_public;
    void* set_private;
};

struct EngKeyObj {
    const EngKeyOps* ops;
    void* inst;
};

// The base table: slot 0 frees the instance, slots 1 to 5 refuse with function_not_permitted.
const EngKeyOps* engKeyBaseTable();
void fillEngKeyBase(EngKeyOps& ops);
// The null engine key (base table, no instance).
EngKeyObj engKeyNull();

// ex_data attachment. Attach stores (table, instance); detach stores (base table, NULL); lookup
// gives the attached pair when both slots are set, else the null engine key.
int engKeyAttachRsa(RSA* rsa, const EngKeyObj& key);
int engKeyAttachEc(EC_KEY* ec, const EngKeyObj& key);
void engKeyDetachRsa(RSA* rsa);
void engKeyDetachEc(EC_KEY* ec);
EngKeyObj engKeyOfRsa(const RSA* rsa);
EngKeyObj engKeyOfEc(const EC_KEY* ec);

}  // namespace tveng
