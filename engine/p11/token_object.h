// Token objects: small engine objects that hold a session reference and a PKCS#11 object handle,
// read a key's attributes and can forget or destroy the object. This header has their common
// part, the attribute readers and the secret key object; p11/*_key_object.h add the key kinds.
#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

#include "p11/session.h"
#include "tv/secure_bytes.h"

namespace tveng {

// What every token object instance starts with.
struct TokInst {
    SessObj session;  // one reference of its own
    CK_OBJECT_HANDLE handle;
};

// Slots 0 to 2 of every token object table, typed for the kind's object: 0 free (drops the
// session reference and the instance), 1 invalidate (handle set to 0 under the session lock),
// 2 destroy (C_DestroyObject under the session lock; the handle becomes 0).
template <class Obj>
struct TokSlots {
    void (*free)(Obj*);
    int (*invalidate)(Obj*);
    int (*destroy)(Obj*);
};

// Common parts of the slots; Obj is a pair whose instance derives from TokInst.
int tokenInstInvalidate(TokInst* inst);
int tokenInstDestroy(TokInst* inst);
// Takes a new reference on the session for the instance; 0 for a null session.
int tokenInstInit(TokInst* inst, SessObj session, CK_OBJECT_HANDLE handle);
void tokenInstRelease(TokInst* inst);

template <class Obj>
void tokenObjectFree(Obj* obj) {
    if (obj == nullptr || obj->inst == nullptr) {
        return;
    }
    tokenInstRelease(obj->inst);
    delete obj->inst;
    obj->inst = nullptr;
}

template <class Obj>
int tokenObjectInvalidate(Obj* obj) {
    return tokenInstInvalidate(obj == nullptr ? nullptr : obj->inst);
}

template <class Obj>
int tokenObjectDestroy(Obj* obj) {
    return tokenInstDestroy(obj == nullptr ? nullptr : obj->inst);
}

// The base filler of every token object table.
template <class Obj, class Ops>
void fillTokenObject(Ops& ops) {
    ops.free = tokenObjectFree<Obj>;
    ops.invalidate = tokenObjectInvalidate<Obj>;
    ops.destroy = tokenObjectDestroy<Obj>;
}

// Attribute reads (the caller holds the session lock). A byte string takes two calls: its length,
// then its value into a buffer of that length (a wiping one for a secret value). 1, or 0 with the
// mapped PKCS#11 reason.
int readBytesAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       std::vector<unsigned char>& out);
int readBytesAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       tv::SecureBytes& out);
int readUlongAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       CK_ULONG* out);

// The secret key object: a derived key on the token, read once and then destroyed by its user.
// Table: 0 free, 1 value (CKA_VALUE under the session lock into a wiping buffer), 2 destroy.
struct SecretObj;
struct SecretOps {
    void (*free)(SecretObj*);
    int (*value)(SecretObj*, tv::SecureBytes& out);
    int (*destroy)(SecretObj*);
};
struct SecretObj {
    const SecretOps* ops;
    TokInst* inst;
};

SecretObj secretObjectNull();
// A secret key object on the handle, or the null object.
SecretObj secretObjectNew(SessObj session, CK_OBJECT_HANDLE handle);

}  // namespace tveng
