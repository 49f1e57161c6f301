// Token objects: common slots, attribute readers and the secret key object.
#include "p11/token_object.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <new>

#include "p11/session_lock.h"
#include "tv/pkcs11_answers.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// Filled on the first call to secretTable and then shared by every SecretObj, including the null
// object.
LazyTable<SecretOps> g_secretTable;

// Returns 1 only when the lock, the two-call read of CKA_VALUE and the unlock all succeed, because
// readBytesAttribute expects the caller to already hold the session lock.
int secretValue(SecretObj* obj, tv::SecureBytes& out) {
    if (obj == nullptr || obj->inst == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Wiped before any token call, so a failed lock or read leaves no earlier secret in out.
    tv::wipe(out);
    const TokInst* inst = obj->inst;
    // The handle is read inside the locked sequence, the same lock under which tokenInstInvalidate
    // and tokenInstDestroy set it to 0, so the read never sees a half-changed instance.
    return underSessionLock(inst->session, [&] {
        return readBytesAttribute(inst->session, inst->handle, CKA_VALUE, out);
    });
}

// Filled by hand rather than with fillTokenObject because SecretOps has a value slot where the
// other tables have invalidate.
const SecretOps* secretTable() {
    return lazyTable(g_secretTable, [](SecretOps& ops) {
        ops.free = tokenObjectFree<SecretObj>;
        ops.value = secretValue;
        ops.destroy = tokenObjectDestroy<SecretObj>;
    });
}

}  // namespace

// On failure nothing is stored and no reference is taken; a null instance is reported as
// session_not_set, just like a null session.
int tokenInstInit(TokInst* inst, SessObj session, CK_OBJECT_HANDLE handle) {
    if (inst == nullptr || session.inst == nullptr) {
        TVENG_ERR(session_not_set);
        return 0;
    }
    // The reference is taken before the pair is stored, and tokenInstRelease's free balances it.
    session.ops->up_ref(&session);
    inst->session = session;
    inst->handle = handle;
    return 1;
}

// Drops only the session reference; the instance memory belongs to the caller, and tokenObjectFree
// deletes it afterwards.
void tokenInstRelease(TokInst* inst) {
    if (inst != nullptr && inst->session.inst != nullptr) {
        inst->session.ops->free(&inst->session);
    }
}

// Leaves the token object itself in place and only sets the handle to 0, CK_INVALID_HANDLE in
// PKCS#11, so later reads through this instance name no object.
int tokenInstInvalidate(TokInst* inst) {
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // With a null session, underSessionLock reports session_not_set and the handle is left
    // unchanged.
    return underSessionLock(inst->session, [&] {
        inst->handle = 0;
        return 1;
    });
}

// If C_DestroyObject fails, the handle is kept, so the object can still be destroyed again or
// freed.
int tokenInstDestroy(TokInst* inst) {
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return underSessionLock(inst->session, [&] {
        // The wrapper gets a local copy of the pair, which carries the same session instance as
        // inst->session.
        SessObj s = inst->session;
        if (s.ops->destroy_object(&s, inst->handle) != 1) {
            return 0;
        }
        inst->handle = 0;
        return 1;
    });
}

namespace {
// The first call has a null pValue, so the token only announces the length. Both the vector and
// the wiping overloads share this body.
template <typename Bytes>
int readBytesInto(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type, Bytes& out) {
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    if (session.ops->get_attribute_value(&session, handle, &attribute, 1) != 1) {
        return 0;
    }
    if (tv::p11::checkAttribute(attribute, 0) != CKR_OK) {
        TVENG_ERR(unsupported_attr_type);
        return 0;
    }
    // The length asked for is what is allocated.
    const tv::p11::Kind kind = tv::p11::kindOf(type);
    // The announced length is checked for the attribute's kind before anything is allocated, so a
    // length this check rejects never reaches assign.
    if (acceptedAnswer(
            tv::p11::checkAnnounced(kind, attribute.ulValueLen), session.inst->functions, [&] {
                return tv::p11::pastMost("C_GetAttributeValue", kind, attribute.ulValueLen);
            }) != 1) {
        return 0;
    }
    // The buffer is zero-filled to the announced length, and room remembers that capacity. For
    // example, an announcement of 32 gives 32 bytes and room 32.
    out.assign(attribute.ulValueLen, 0);
    attribute.pValue = out.data();
    const CK_ULONG room = attribute.ulValueLen;
    if (session.ops->get_attribute_value(&session, handle, &attribute, 1) != 1) {
        return 0;
    }
    // A value that grew between the two calls was written only as far as it fit.
    if (acceptedAnswer(tv::p11::checkAttributeRead(attribute, room)) != 1) {
        // Cleansed before clearing, so a rejected partial value does not linger in the freed
        // storage. For example, room 32 with a second answer of 48 ends here.
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return 0;
    }
    // A value that shrank is kept at its real length.
    out.resize(attribute.ulValueLen);
    return 1;
}
}  // namespace

// The plain vector overload, for values that need no wiping.
int readBytesAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       std::vector<unsigned char>& out) {
    return readBytesInto(session, handle, type, out);
}

// The wiping overload, for secret values such as CKA_VALUE of a secret key.
int readBytesAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       tv::SecureBytes& out) {
    return readBytesInto(session, handle, type, out);
}

// Takes one call into a local CK_ULONG; the answered length must pass the size check against
// sizeof(CK_ULONG). *out is written only on success and must not be null.
int readUlongAttribute(SessObj session, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                       CK_ULONG* out) {
    CK_ULONG value = 0;
    CK_ATTRIBUTE attribute{type, &value, sizeof value};
    if (session.ops->get_attribute_value(&session, handle, &attribute, 1) != 1) {
        return 0;
    }
    if (tv::p11::checkAnsweredSize(attribute.ulValueLen, sizeof value, sizeof value) != CKR_OK) {
        TVENG_ERR(unsupported_attr_type);
        return 0;
    }
    *out = value;
    return 1;
}

// Carries the table but no instance: free returns at once, and value and destroy report a null
// parameter.
SecretObj secretObjectNull() {
    return SecretObj{secretTable(), nullptr};
}

// On success the object owns one session reference, which is dropped by ops->free. On allocation
// or init failure it returns the table with a null instance, and no reference is held.
SecretObj secretObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const SecretOps* ops = secretTable();
    auto* inst = new (std::nothrow) TokInst{};
    if (ops == nullptr || inst == nullptr) {
        delete inst;
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return SecretObj{ops, nullptr};
    }
    if (tokenInstInit(inst, session, handle) != 1) {
        delete inst;
        return SecretObj{ops, nullptr};
    }
    return SecretObj{ops, inst};
}

}  // namespace tveng
