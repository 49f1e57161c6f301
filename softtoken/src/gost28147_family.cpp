/*
 * Binds GOST 28147-89 secret-key objects to the gost28147 routines: each operation checks the key
 * type and 32-byte value and the mechanism's parameter, takes the S-box from the key's
 * CKA_GOST28147_PARAMS and passes the raw value on. encrypt and decrypt share run, which picks CFB
 * with the parameter as IV or ECB, and wrap and unwrap take the parameter as UKM.
 */
#include "gost28147_family.h"

#include <openssl/rand.h>

#include "ck_error.h"
#include "gost28147.h"
#include "oid_util.h"

namespace softtoken {
namespace gost28147_family {

namespace {

void checkKey(const Attributes& key) {
    require(key.getUlongOr(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION) == CKK_GOST28147,
            CKR_KEY_TYPE_INCONSISTENT);
    // A missing CKA_VALUE counts as empty and gives CKR_KEY_SIZE_RANGE.
    require(key.getOr(CKA_VALUE, Bytes()).size() == 32, CKR_KEY_SIZE_RANGE);
}

std::string sboxOf(const Attributes& key) {
    return gost28147::sboxFromParams(key.getOr(CKA_GOST28147_PARAMS, Bytes()));
}

Bytes run(const Mechanism& m, const Attributes& key, const Bytes& data, bool decrypt) {
    checkKey(key);
    checkParameter(m);
    if (m.type == CKM_GOST28147) {
        return gost28147::cfb(key.get(CKA_VALUE), sboxOf(key), m.param, data, decrypt);
    }
    // ECB takes whole 8-byte blocks: 20 bytes give CKR_DATA_LEN_RANGE when encrypting and
    // CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting.
    require(data.size() % 8 == 0, decrypt ? CKR_ENCRYPTED_DATA_LEN_RANGE : CKR_DATA_LEN_RANGE);
    return gost28147::ecb(key.get(CKA_VALUE), sboxOf(key), data, decrypt);
}

}  // namespace

bool handlesCipher(CK_MECHANISM_TYPE type) {
    return type == CKM_GOST28147 || type == CKM_GOST28147_ECB;
}

void checkParameter(const Mechanism& m) {
    require(handlesCipher(m.type), CKR_MECHANISM_INVALID);
    require(m.param.size() == (m.type == CKM_GOST28147 ? 8u : 0u), CKR_MECHANISM_PARAM_INVALID);
}

void generate(Attributes& key) {
    // A template without a key type passes; one naming another type is refused.
    require(key.getUlongOr(CKA_KEY_TYPE, CKK_GOST28147) == CKK_GOST28147,
            CKR_TEMPLATE_INCONSISTENT);
    key.setUlong(CKA_KEY_TYPE, CKK_GOST28147);
    key.setIfAbsent(CKA_GOST28147_PARAMS, oidToDer("1.2.643.2.2.31.1"));
    (void)gost28147::sboxFromParams(key.get(CKA_GOST28147_PARAMS));
    Bytes value(32);
    require(RAND_bytes(value.data(), static_cast<int>(value.size())) == 1, CKR_FUNCTION_FAILED);
    key.set(CKA_VALUE, value);
    // The local copy of the value is wiped once stored in the key.
    wipe(value);
}

Bytes encrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    return run(m, key, data, false);
}

Bytes decrypt(const Mechanism& m, const Attributes& key, const Bytes& data) {
    return run(m, key, data, true);
}

Bytes wrap(const Mechanism& m, const Attributes& wrappingKey, const Bytes& keyValue) {
    require(m.type == CKM_GOST28147_KEY_WRAP, CKR_MECHANISM_INVALID);
    require(m.param.size() == 8, CKR_MECHANISM_PARAM_INVALID);
    checkKey(wrappingKey);
    return gost28147::wrap(wrappingKey.get(CKA_VALUE), sboxOf(wrappingKey), m.param, keyValue);
}

Bytes unwrap(const Mechanism& m, const Attributes& unwrappingKey, const Bytes& wrapped) {
    require(m.type == CKM_GOST28147_KEY_WRAP, CKR_MECHANISM_INVALID);
    require(m.param.size() == 8, CKR_MECHANISM_PARAM_INVALID);
    checkKey(unwrappingKey);
    return gost28147::unwrap(unwrappingKey.get(CKA_VALUE), sboxOf(unwrappingKey), m.param, wrapped);
}

}  // namespace gost28147_family
}  // namespace softtoken
