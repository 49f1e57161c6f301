// Engine key base table, null key and ex_data attachment.
#include "util/engine_key.h"

#include <openssl/crypto.h>

#include <mutex>

#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// Storage for the base operations table; engKeyBaseTable hands it to lazyTable together with
// fillEngKeyBase, so every caller gets the same table pointer.
LazyTable<EngKeyOps> g_base;

// The two ex_data slot numbers for one key class: one holds the operations table and one the
// instance. A value of 0 means the slot could not be had, and the attach and lookup functions test
// for it.
struct Indexes {
    int table = 0;
    int instance = 0;
};

// Index 0 is never used: ask again while OpenSSL hands out 0; a failure is kept as 0.
int newIndex(int cls, const char* description) {
    int index = 0;
    while (index == 0) {
        index = CRYPTO_get_ex_new_index(cls, 0, const_cast<char*>(description), nullptr, nullptr,
                                        nullptr);
    }
    return index < 0 ? 0 : index;
}

const Indexes& rsaIndexes() {
    // Function-local static, so both slots are requested once, on the first call, under C++'s
    // thread-safe static initialisation. The two calls use the same description but return two
    // distinct slot numbers, the first for the table and the second for the instance.
    static const Indexes indexes{newIndex(CRYPTO_EX_INDEX_RSA, "tvengine rsa"),
                                 newIndex(CRYPTO_EX_INDEX_RSA, "tvengine rsa")};
    return indexes;
}

const Indexes& ecIndexes() {
    static const Indexes indexes{newIndex(CRYPTO_EX_INDEX_EC_KEY, "tvengine ec_key"),
                                 newIndex(CRYPTO_EX_INDEX_EC_KEY, "tvengine ec_key")};
    return indexes;
}

// Clearing inst after the free makes a second free on the same key do nothing. A key with no
// instance, such as engKeyNull, is left untouched.
void baseFree(EngKeyObj* key) {
    if (key != nullptr && key->inst != nullptr) {
        OPENSSL_free(key->inst);
        key->inst = nullptr;
    }
}

// Each refusing slot raises function_not_permitted and returns 0. A key kind that does not replace
// a slot therefore fails that operation with this reason.
int baseAlgorithm(const EngKeyObj*) {
    TVENG_ERR(function_not_permitted);
    return 0;
}

int baseSign(EngKeyObj*, const unsigned char*, size_t, unsigned char*, size_t*, void*) {
    TVENG_ERR(function_not_permitted);
    return 0;
}

int baseVerify(EngKeyObj*, const unsigned char*, size_t, const unsigned char*, size_t) {
    TVENG_ERR(function_not_permitted);
    return 0;
}

int baseEncrypt(EngKeyObj*) {
    TVENG_ERR(function_not_permitted);
    return 0;
}

int baseInvalidate(EngKeyObj*) {
    TVENG_ERR(function_not_permitted);
    return 0;
}

// Both stored values must be non-null. A detached object stores (base table, NULL), so it also
// comes back as the null engine key.
EngKeyObj lookup(void* table, void* instance) {
    if (table == nullptr || instance == nullptr) {
        return engKeyNull();
    }
    return EngKeyObj{static_cast<const EngKeyOps*>(table), instance};
}

}  // namespace

// Only the first six slots are written, and encrypt is stored untyped. A kind's own table keeps
// whatever it has in slot6 and later.
void fillEngKeyBase(EngKeyOps& ops) {
    ops.free = baseFree;
    ops.algorithm = baseAlgorithm;
    ops.sign = baseSign;
    ops.verify = baseVerify;
    ops.encrypt = reinterpret_cast<void*>(baseEncrypt);
    ops.invalidate = baseInvalidate;
}

const EngKeyOps* engKeyBaseTable() {
    return lazyTable(g_base, fillEngKeyBase);
}

EngKeyObj engKeyNull() {
    return EngKeyObj{engKeyBaseTable(), nullptr};
}

int engKeyAttachRsa(RSA* rsa, const EngKeyObj& key) {
    const Indexes& ix = rsaIndexes();
    // The checks short-circuit in this order: slot availability first, then the table store, then
    // the instance store. Any failure raises ERR_R_INTERNAL_ERROR and returns 0.
    if (ix.table == 0 || ix.instance == 0 ||
        RSA_set_ex_data(rsa, ix.table, const_cast<EngKeyOps*>(key.ops)) != 1 ||
        RSA_set_ex_data(rsa, ix.instance, key.inst) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

int engKeyAttachEc(EC_KEY* ec, const EngKeyObj& key) {
    const Indexes& ix = ecIndexes();
    if (ix.table == 0 || ix.instance == 0 ||
        EC_KEY_set_ex_data(ec, ix.table, const_cast<EngKeyOps*>(key.ops)) != 1 ||
        EC_KEY_set_ex_data(ec, ix.instance, key.inst) != 1) {
        TVENG_ERR(ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

void engKeyDetachRsa(RSA* rsa) {
    const Indexes& ix = rsaIndexes();
    // The instance is only unhooked here, not freed; freeing it stays with the key's owner.
    RSA_set_ex_data(rsa, ix.table, const_cast<EngKeyOps*>(engKeyBaseTable()));
    RSA_set_ex_data(rsa, ix.instance, nullptr);
}

void engKeyDetachEc(EC_KEY* ec) {
    const Indexes& ix = ecIndexes();
    EC_KEY_set_ex_data(ec, ix.table, const_cast<EngKeyOps*>(engKeyBaseTable()));
    EC_KEY_set_ex_data(ec, ix.instance, nullptr);
}

EngKeyObj engKeyOfRsa(const RSA* rsa) {
    const Indexes& ix = rsaIndexes();
    // A null object or an unavailable table slot yields the null key before any ex_data is read.
    if (rsa == nullptr || ix.table == 0) {
        return engKeyNull();
    }
    return lookup(RSA_get_ex_data(rsa, ix.table), RSA_get_ex_data(rsa, ix.instance));
}

EngKeyObj engKeyOfEc(const EC_KEY* ec) {
    const Indexes& ix = ecIndexes();
    if (ec == nullptr || ix.table == 0) {
        return engKeyNull();
    }
    return lookup(EC_KEY_get_ex_data(ec, ix.table), EC_KEY_get_ex_data(ec, ix.instance));
}

}  // namespace tveng
