// GOST key objects and the recognition of GOST algorithms and parameter sets.
#include "p11/gost_key_object.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <tv_pkcs11_vendor.h>

#include <cstring>
#include <memory>
#include <new>

#include "p11/session_lock.h"
#include "tv/openssl_handles.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// Pairs a dotted OID with its OpenSSL NID; the tables below are matched by comparing the DER
// encoding of each row's OID with the attribute bytes the token returned.
struct OidNid {
    const char* oid;
    int nid;
};

// Maps the hash-parameter OID to the signature algorithm NID, not to a digest NID. Only 2001 and
// 2012-256 keys appear here, because the 512-bit key is recognised by its vendor key type alone.
const OidNid kHashes[] = {
    {"1.2.643.2.2.30.1", NID_id_GostR3410_2001},
    {"1.2.643.7.1.1.2.2", NID_id_GostR3410_2012_256},
};

// Curve parameter sets accepted for any GOST key; an OID not listed makes gostParamsetOf return 0,
// and key construction fails.
const OidNid kParamsets[] = {
    {"1.2.643.2.2.35.1", NID_id_GostR3410_2001_CryptoPro_A_ParamSet},
    {"1.2.643.2.2.35.2", NID_id_GostR3410_2001_CryptoPro_B_ParamSet},
    {"1.2.643.2.2.35.3", NID_id_GostR3410_2001_CryptoPro_C_ParamSet},
    {"1.2.643.2.2.36.0", NID_id_GostR3410_2001_CryptoPro_XchA_ParamSet},
    {"1.2.643.2.2.36.1", NID_id_GostR3410_2001_CryptoPro_XchB_ParamSet},
    {"1.2.643.7.1.2.1.1.1", NID_id_tc26_gost_3410_2012_256_paramSetA},
    {"1.2.643.7.1.2.1.1.2", NID_id_tc26_gost_3410_2012_256_paramSetB},
    {"1.2.643.7.1.2.1.1.3", NID_id_tc26_gost_3410_2012_256_paramSetC},
    {"1.2.643.7.1.2.1.1.4", NID_id_tc26_gost_3410_2012_256_paramSetD},
    {"1.2.643.7.1.2.1.2.1", NID_id_tc26_gost_3410_2012_512_paramSetA},
    {"1.2.643.7.1.2.1.2.2", NID_id_tc26_gost_3410_2012_512_paramSetB},
    {"1.2.643.7.1.2.1.2.3", NID_id_tc26_gost_3410_2012_512_paramSetC},
};

// The NID of the table row whose OID has exactly this DER encoding, or 0.
template <size_t N>
int lookupDer(const OidNid (&table)[N], const std::vector<unsigned char>& der) {
    // Rows are tried in table order and the first match wins; each row's OID is parsed and
    // re-encoded on every call, with nothing cached between lookups.
    for (const OidNid& row : table) {
        // With no_name set to 1 only the numeric form is parsed; a row that fails to parse is
        // skipped rather than ending the lookup.
        openssl::Asn1ObjectPtr object(OBJ_txt2obj(row.oid, 1));
        if (!object) {
            continue;
        }
        // The first i2d call, with a null output, gives the encoded length; the second writes into
        // the buffer and moves the cursor. A match needs the written length and every byte to
        // agree, so an empty or truncated attribute never matches.
        const int length = i2d_ASN1_OBJECT(object.get(), nullptr);
        std::vector<unsigned char> expected(length > 0 ? static_cast<size_t>(length) : 0);
        unsigned char* cursor = expected.data();
        if (length > 0 && i2d_ASN1_OBJECT(object.get(), &cursor) == length && expected == der) {
            return row.nid;
        }
    }
    // 0 is NID_undef, which the callers treat as not recognised.
    return 0;
}

// Built once on first use by lazyTable and shared by every object of each kind.
LazyTable<GostKeyOps> g_keyTable;
LazyTable<GostPubOps> g_pubTable;

// A null object or instance answers 0, the same value as an unrecognised algorithm or parameter
// set.
template <class Obj>
int algorithmSlot(const Obj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->algorithm : 0;
}

template <class Obj>
int paramsetSlot(const Obj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->paramset : 0;
}

// Hands out a pointer into the instance's own vector, so the bytes stay valid only while the
// object is alive and unfreed.
int pubValue(const GostPubObj* obj, const unsigned char** bytes, size_t* length) {
    if (obj == nullptr || obj->inst == nullptr || bytes == nullptr || length == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *bytes = obj->inst->value.data();
    *length = obj->inst->value.size();
    return 1;
}

const GostKeyOps* keyTable() {
    return lazyTable(g_keyTable, [](GostKeyOps& ops) {
        fillTokenObject<GostKeyObj>(ops);
        ops.algorithm = algorithmSlot<GostKeyObj>;
        ops.paramset = paramsetSlot<GostKeyObj>;
    });
}

const GostPubOps* pubTable() {
    return lazyTable(g_pubTable, [](GostPubOps& ops) {
        fillTokenObject<GostPubObj>(ops);
        ops.algorithm = algorithmSlot<GostPubObj>;
        ops.paramset = paramsetSlot<GostPubObj>;
        ops.value = pubValue;
    });
}

// Key type, hash parameters (2001 and 2012-256 only) and curve parameters (caller locks).
int readGostParams(GostKeyInst* inst) {
    // The key type is read first, because the hash parameters are read only for CKK_GOSTR3410. For
    // the 512-bit vendor type `hash` stays empty, and gostAlgorithmOf returns
    // NID_id_GostR3410_2012_512 without looking at it.
    CK_ULONG type = 0;
    if (readUlongAttribute(inst->session, inst->handle, CKA_KEY_TYPE, &type) != 1) {
        return 0;
    }
    std::vector<unsigned char> hash;
    if (type == CKK_GOSTR3410 &&
        readBytesAttribute(inst->session, inst->handle, CKA_GOSTR3411_PARAMS, hash) != 1) {
        return 0;
    }
    inst->algorithm = gostAlgorithmOf(type, hash);
    if (inst->algorithm == 0) {
        return 0;
    }
    // The curve parameters are read for every key type and matched against the whole paramset
    // table.
    std::vector<unsigned char> curve;
    if (readBytesAttribute(inst->session, inst->handle, CKA_GOSTR3410_PARAMS, curve) != 1) {
        return 0;
    }
    inst->paramset = gostParamsetOf(curve);
    return inst->paramset != 0 ? 1 : 0;
}

// Allocates an instance of the kind and reads its parameters; NULL on failure.
template <class Inst>
Inst* newGostInst(SessObj session, CK_OBJECT_HANDLE handle) {
    // Nothrow allocation turns an out-of-memory condition into ERR_R_MALLOC_FAILURE and a null
    // result rather than an exception.
    auto* inst = new (std::nothrow) Inst{};
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (tokenInstInit(inst, session, handle) != 1) {
        delete inst;
        return nullptr;
    }
    // Holding the session lock across all three attribute reads keeps other sequences on this
    // session from interleaving. Once tokenInstInit has succeeded, tokenInstRelease undoes it
    // before the delete.
    if (underSessionLock(inst->session, [&] { return readGostParams(inst); }) != 1) {
        tokenInstRelease(inst);
        delete inst;
        return nullptr;
    }
    return inst;
}

}  // namespace

// For example, hash DER encoding 1.2.643.7.1.1.2.2 under CKK_GOSTR3410 gives
// NID_id_GostR3410_2012_256. Any other key type is refused before the lookup is attempted.
int gostAlgorithmOf(CK_KEY_TYPE type, const std::vector<unsigned char>& hashParams) {
    if (type == CKK_TV_GOSTR3410_512) {
        return NID_id_GostR3410_2012_512;
    }
    if (type != CKK_GOSTR3410) {
        TVENG_ERR(unknown_key_type);
        return 0;
    }
    const int nid = lookupDer(kHashes, hashParams);
    if (nid == 0) {
        TVENG_ERR(unknown_oid);
    }
    return nid;
}

int gostParamsetOf(const std::vector<unsigned char>& curveParams) {
    const int nid = lookupDer(kParamsets, curveParams);
    if (nid == 0) {
        TVENG_ERR(unknown_oid);
    }
    return nid;
}

GostKeyObj gostKeyObjectNull() {
    return GostKeyObj{keyTable(), nullptr};
}

GostKeyObj gostKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const GostKeyOps* ops = keyTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return GostKeyObj{nullptr, nullptr};
    }
    return GostKeyObj{ops, newGostInst<GostKeyInst>(session, handle)};
}

GostPubObj gostPubObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const GostPubOps* ops = pubTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return GostPubObj{nullptr, nullptr};
    }
    // The public key goes through the same construction as a private key; CKA_VALUE is then read
    // in a separate locked sequence.
    GostPubObj obj{ops, newGostInst<GostPubInst>(session, handle)};
    if (obj.inst == nullptr) {
        return obj;
    }
    GostPubInst* inst = obj.inst;
    if (underSessionLock(inst->session, [&] {
            return readBytesAttribute(inst->session, inst->handle, CKA_VALUE, inst->value);
        }) != 1) {
        // If the value read fails, the object is released through its own table's free slot before
        // it is returned.
        ops->free(&obj);
    }
    return obj;
}

}  // namespace tveng
