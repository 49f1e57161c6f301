// RSA key object.
#include "p11/rsa_key_object.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <new>
#include <string>

#include "p11/session_lock.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The key table is shared by every RSA key object.
LazyTable<RsaKeyOps> g_table;

// Each accessor answers 0 or null for a null object or instance. The returned BIGNUMs stay owned
// by the instance and are freed by its destructor.
int rsaAlgorithm(const RsaKeyObj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->algorithm : 0;
}

const BIGNUM* rsaExponent(const RsaKeyObj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->exponent : nullptr;
}

const BIGNUM* rsaModulus(const RsaKeyObj* obj) {
    return obj != nullptr && obj->inst != nullptr ? obj->inst->modulus : nullptr;
}

const RsaKeyOps* rsaKeyTable() {
    return lazyTable(g_table, [](RsaKeyOps& ops) {
        fillTokenObject<RsaKeyObj>(ops);
        ops.algorithm = rsaAlgorithm;
        ops.public_exponent = rsaExponent;
        ops.modulus = rsaModulus;
    });
}

// The modulus or public exponent; an empty or zero one is no key's, the module's wrong answer.
BIGNUM* readNumber(const TokInst* inst, CK_ATTRIBUTE_TYPE type) {
    // BN_bin2bn reads the attribute as big-endian bytes, so an empty attribute becomes zero. That
    // zero is refused as CKR_DEVICE_ERROR through acceptedAnswer, which raises
    // wrong_data_from_token naming the attribute, with the message built only on failure.
    std::vector<unsigned char> bytes;
    if (readBytesAttribute(inst->session, inst->handle, type, bytes) != 1) {
        return nullptr;
    }
    BIGNUM* number = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
    if (number == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    if (acceptedAnswer(BN_is_zero(number) ? CKR_DEVICE_ERROR : CKR_OK,
                       inst->session.inst->functions, [type] {
                           return std::string("C_GetAttributeValue answered ") +
                                  (type == CKA_MODULUS ? "CKA_MODULUS" : "CKA_PUBLIC_EXPONENT") +
                                  " with no value";
                       }) != 1) {
        BN_free(number);
        return nullptr;
    }
    return number;
}

}  // namespace

RsaKeyObj rsaKeyObjectNull() {
    return RsaKeyObj{rsaKeyTable(), nullptr};
}

RsaKeyObj rsaKeyObjectNew(SessObj session, CK_OBJECT_HANDLE handle) {
    const RsaKeyOps* ops = rsaKeyTable();
    // When the table is missing but the allocation succeeded, the instance is deleted; deleting a
    // null pointer does nothing.
    RsaKeyObj obj{ops, new (std::nothrow) RsaKeyInst{}};
    if (ops == nullptr || obj.inst == nullptr) {
        delete obj.inst;
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return RsaKeyObj{ops, nullptr};
    }
    if (tokenInstInit(obj.inst, session, handle) != 1) {
        delete obj.inst;
        return RsaKeyObj{ops, nullptr};
    }
    // The algorithm is a constant for every RSA key, so it is set before the token is asked
    // anything.
    obj.inst->algorithm = NID_rsaEncryption;
    RsaKeyInst* inst = obj.inst;
    // The modulus is read only after the exponent succeeds, and both reads happen under one lock
    // hold. If the modulus fails, the exponent already stored is released with the instance by the
    // free below.
    const int read = underSessionLock(inst->session, [&] {
        inst->exponent = readNumber(inst, CKA_PUBLIC_EXPONENT);
        inst->modulus = inst->exponent != nullptr ? readNumber(inst, CKA_MODULUS) : nullptr;
        return inst->modulus != nullptr ? 1 : 0;
    });
    if (read != 1) {
        ops->free(&obj);
        return RsaKeyObj{ops, nullptr};
    }
    return obj;
}

}  // namespace tveng
