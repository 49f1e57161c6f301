// ECDSA key objects.
#include "p11/ecdsa_key_object.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <memory>
#include <new>

#include "p11/session_lock.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The value put in `algorithm` once a curve has been read. Callers compare it to tell a read key
// from one with handle 0.
constexpr int kEcdsaMarker = NID_ecdsa_with_SHA256;  // 794

LazyTable<EcdsaKeyOps> g_keyTable;
LazyTable<EcdsaPubOps> g_pubTable;

// Gives 0 for a null object or instance, the same as for an object made with handle 0.
template <class Obj>
int algorithmSlot(const Obj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->algorithm : 0;
}

template <class Obj>
int curveSlot(const Obj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->curve : 0;
}

// Hands out a pointer into the instance's `point` vector without copying it. The pointer is valid
// while the object lives and the vector is not refilled.
int pubValue(const EcdsaPubObj* obj, const unsigned char** bytes, size_t* length) {
    if (obj == nullptr || obj->inst == nullptr || bytes == nullptr || length == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *bytes = obj->inst->point.data();
    *length = obj->inst->point.size();
    return 1;
}

// The common token object slots are filled first, then the two EC slots. The public table adds
// `value` on top of these.
const EcdsaKeyOps* keyTable() {
    return lazyTable(g_keyTable, [](EcdsaKeyOps& ops) {
        fillTokenObject<EcdsaKeyObj>(ops);
        ops.algorithm = algorithmSlot<EcdsaKeyObj>;
        ops.curve = curveSlot<EcdsaKeyObj>;
    });
}

const EcdsaPubOps* pubTable() {
    return lazyTable(g_pubTable, [](EcdsaPubOps& ops) {
        fillTokenObject<EcdsaPubObj>(ops);
        ops.algorithm = algorithmSlot<EcdsaPubObj>;
        ops.curve = curveSlot<EcdsaPubObj>;
        ops.value = pubValue;
    });
}

// The curve NID named by the DER OID of CKA_EC_PARAMS (caller locks).
int readCurve(EcdsaKeyInst* inst) {
    std::vector<unsigned char> der;
    if (readBytesAttribute(inst->session, inst->handle, CKA_EC_PARAMS, der) != 1) {
        return 0;
    }
    // A DER that does not decode is an unknown OID as well: ASN.1's own errors are dropped.
    ERR_set_mark();
    const unsigned char* cursor = der.data();
    openssl::Asn1ObjectPtr oid(d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(der.size())));
    // The OID must use every byte of CKA_EC_PARAMS. Trailing bytes, DER that is not an OID, and an
    // OID with no OpenSSL NID all give NID_undef.
    const int nid = oid && cursor == der.data() + der.size() ? OBJ_obj2nid(oid.get()) : NID_undef;
    // This drops the ASN.1 decoding errors before unknown_oid is pushed, so the caller sees only
    // the one reason.
    ERR_pop_to_mark();
    if (nid == NID_undef) {
        TVENG_ERR(unknown_oid);
        return 0;
    }
    // Both fields are written only after a curve is found, so a failure leaves the instance at 0
    // and 0.
    inst->algorithm = kEcdsaMarker;
    inst->curve = nid;
    return 1;
}

// Allocates an instance, binds it to the session and handle, and then reads the curve under the
// session lock unless the handle is 0. A failure after binding releases the token instance before
// deleting it. A failure while binding only deletes it.
template <class Inst>
Inst* newEcdsaInst(SessObj session, CK_OBJECT_HANDLE handle) {
    auto* inst = new (std::nothrow) Inst{};
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (tokenInstInit(inst, session, handle) != 1) {
        delete inst;
        return nullptr;
    }
    if (handle != 0 && underSessionLock(inst->session, [&] { return readCurve(inst); }) != 1) {
        tokenInstRelease(inst);
        delete inst;
        return nullptr;
    }
    return inst;
}

}  // namespace

EcdsaKeyObj ecdsaKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const EcdsaKeyOps* ops = keyTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return EcdsaKeyObj{nullptr, nullptr};
    }
    return EcdsaKeyObj{ops, newEcdsaInst<EcdsaKeyInst>(session, handle)};
}

// Makes a new binding to the same session and handle, with the curve copied rather than read
// again, so the token is not asked. On failure the table is still returned, with a null `inst`.
EcdsaKeyObj ecdsaKeyObjectCopy(const EcdsaKeyObj& from) {
    const EcdsaKeyOps* ops = keyTable();
    if (ops == nullptr || from.inst == nullptr) {
        TVENG_ERR(ops == nullptr ? ERR_R_MALLOC_FAILURE : ERR_R_PASSED_NULL_PARAMETER);
        return EcdsaKeyObj{ops, nullptr};
    }
    auto* inst = new (std::nothrow) EcdsaKeyInst{};
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return EcdsaKeyObj{ops, nullptr};
    }
    if (tokenInstInit(inst, from.inst->session, from.inst->handle) != 1) {
        delete inst;
        return EcdsaKeyObj{ops, nullptr};
    }
    inst->algorithm = from.inst->algorithm;
    inst->curve = from.inst->curve;
    return EcdsaKeyObj{ops, inst};
}

// The curve and the point are read in two separate locked sections. The first is inside
// newEcdsaInst, the second follows here.
EcdsaPubObj ecdsaPubObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const EcdsaPubOps* ops = pubTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return EcdsaPubObj{nullptr, nullptr};
    }
    EcdsaPubObj obj{ops, newEcdsaInst<EcdsaPubInst>(session, handle)};
    if (obj.inst == nullptr) {
        return obj;
    }
    EcdsaPubInst* inst = obj.inst;
    if (underSessionLock(inst->session, [&] {
            return readBytesAttribute(inst->session, inst->handle, CKA_EC_POINT, inst->point);
        }) != 1) {
        // A point that cannot be read frees the whole object through its own free slot, so no key
        // without a point is handed out.
        ops->free(&obj);
    }
    return obj;
}

}  // namespace tveng
