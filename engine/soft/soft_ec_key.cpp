// Software GOST key over tv_crypt.
#include "soft/soft_ec_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "crypto/id_maps.h"
#include "crypto/point_conv.h"
#include "orig/gost_base_key.h"
#include "orig/gost_key_params.h"
#include "tv/c_boundary_guard.h"
#include "util/ec_key_method.h"
#include "util/crypt_context.h"
#include "util/errors.h"
#include "tv/secure_bytes.h"

namespace {

using SoftEcKey = tveng::GostBaseKey;

// Private scalars live here only briefly: wiped before release.

const tveng::EngKeyOps* softTable() {
    // std::call_once fills the table exactly once even under concurrent first calls, and the
    // stable address lets tv_eng_soft_ec_key_is recognise soft keys by pointer.
    static tveng::EngKeyOps ops;
    static std::once_flag once;
    std::call_once(once, [] {
        tveng::fillGostBaseKey(ops);
        ops.sign = tv_eng_soft_ec_key_sign;
        // slot6 holds the KEG derivation and slot7 the VKO derivation, stored as void*; users must
        // cast them back to the exact derive signature.
        ops.slot6 = reinterpret_cast<void*>(&tv_eng_soft_ec_key_derive_keg);
        ops.slot7 = reinterpret_cast<void*>(&ec_key_derive_vko);
        ops.generate = reinterpret_cast<void*>(&tv_eng_soft_ec_key_generate);
        ops.set_public = reinterpret_cast<void*>(&tv_eng_soft_ec_key_set_pub_key);
        ops.set_private = reinterpret_cast<void*>(&tv_eng_soft_ec_key_set_priv_key);
    });
    return &ops;
}

// VKO with the given selector; the produced length must be the requested one.
int vko(SoftEcKey* inst, int selector, const tveng::GostDeriveParams* params,
        const unsigned char* ukm, size_t ukmLength, unsigned char* out, size_t outLength) {
    // produced starts as the capacity and must come back equal to outLength. Any other length
    // wipes the whole output and fails with wrong_kek_len.
    size_t produced = outLength;
    const int rc = tv_crypt_ec_vko(selector, inst->key, params->peer, params->peerLength, ukm,
                                   ukmLength, out, &produced);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    if (produced != outLength) {
        OPENSSL_cleanse(out, outLength);
        TVENG_ERR(tveng::wrong_kek_len);
        return 0;
    }
    return 1;
}

}  // namespace

// Builds an instance with no library key and no EC_KEY yet, then lets gostBaseKeySetup tie it to
// ec with the given NIDs. If setup fails, the instance is deleted and the empty pair is returned.
tveng::EngKeyObj tv_eng_soft_ec_key_wrap(EC_KEY* ec, int algorithmNid, int paramNid) {
    const tveng::EngKeyObj none{nullptr, nullptr};
    return tv::guardCBoundary(none, tveng::raiseEngError, [&]() -> tveng::EngKeyObj {
        if (ec == nullptr) {
            TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
            return none;
        }
        const tveng::EngKeyOps* table = softTable();
        auto* inst = new (std::nothrow) SoftEcKey{nullptr, nullptr, algorithmNid};
        if (table == nullptr || inst == nullptr) {
            delete inst;
            TVENG_ERR(ERR_R_MALLOC_FAILURE);
            return none;
        }
        const tveng::EngKeyObj obj{table, inst};
        if (tveng::gostBaseKeySetup(obj, ec, algorithmNid, paramNid) != 1) {
            delete inst;
            return none;
        }
        return obj;
    });
}

// The EC_KEY owns the wrapped soft key on success; if wrapping fails, the new EC_KEY is freed and
// null is returned.
EC_KEY* tv_eng_soft_ec_key_new(int algorithmNid, int paramNid) {
    return tv::guardCBoundary<EC_KEY*>(nullptr, tveng::raiseEngError, [&]() -> EC_KEY* {
        EC_KEY* ec = tv_eng_ec_key_new();
        if (ec == nullptr) {
            return nullptr;
        }
        if (tv_eng_soft_ec_key_wrap(ec, algorithmNid, paramNid).inst == nullptr) {
            EC_KEY_free(ec);
            return nullptr;
        }
        return ec;
    });
}

// Recognises a soft key only by its table pointer, so a pair with any other table, or with no
// instance, is not one.
bool tv_eng_soft_ec_key_is(const tveng::EngKeyObj* key) {
    return key != nullptr && key->inst != nullptr && key->ops == softTable();
}

int tv_eng_soft_ec_key_clone(const tveng::EngKeyObj* src, EC_KEY* dest) {
    return tv::guardCBoundary(0, tveng::raiseEngError, [&]() -> int {
        const SoftEcKey* from = tv_eng_soft_ec_key_is(src) ? tveng::gostBaseKeyOf(src) : nullptr;
        if (from == nullptr || dest == nullptr) {
            TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
            return 0;
        }
        // The unique_ptr deletes the instance on every early return. inst->key is created with the
        // same parameter set as the source.
        std::unique_ptr<SoftEcKey> inst(new SoftEcKey{nullptr, nullptr, from->algorithm});
        int rc = tv_crypt_ec_key_new(tv_eng_get0_crypt(), TV_CRYPT_EC_KIND_GOST,
                                     tv_crypt_ec_key_get_paramset(from->key), &inst->key);
        // The private scalar when there is one (the public point follows from it), else the
        // public point when there is one; a key with neither stays empty.
        size_t n = 0;
        // The first call with a null buffer only asks for the scalar size in n.
        if (rc == TV_CRYPT_OK &&
            tv_crypt_ec_key_get_private(from->key, nullptr, &n) == TV_CRYPT_OK) {
            tv::SecureBytes d(n);
            rc = tv_crypt_ec_key_get_private(from->key, d.data(), &n);
            if (rc == TV_CRYPT_OK) {
                // The last argument is 0 here, while tv_eng_soft_ec_key_set_priv_key passes 1 when
                // setting a scalar.
                rc = tv_crypt_ec_key_set(inst->key, nullptr, 0, d.data(), n, 0);
            }
        } else if (rc == TV_CRYPT_OK &&
                   tv_crypt_ec_key_get_public(from->key, nullptr, &n) == TV_CRYPT_OK) {
            std::vector<unsigned char> xy(n);
            rc = tv_crypt_ec_key_get_public(from->key, xy.data(), &n);
            if (rc == TV_CRYPT_OK) {
                rc = tv_crypt_ec_key_set(inst->key, xy.data(), n, nullptr, 0, 0);
            }
        }
        // rc is still OK when the source has neither part, so an empty key goes on to be attached.
        if (rc != TV_CRYPT_OK) {
            tv_crypt_ec_key_free(inst->key);
            TVENG_CRYPT_ERR(rc);
            return 0;
        }
        const tveng::EngKeyObj obj{softTable(), inst.get()};
        if (tveng::engKeyAttachEc(dest, obj) != 1) {
            tv_crypt_ec_key_free(inst->key);
            return 0;
        }
        // inst->ec is set only after dest accepted the key, and release hands the instance over to
        // dest.
        inst->ec = dest;
        inst.release();
        return 1;
    });
}

int tv_eng_soft_ec_key_sign(tveng::EngKeyObj* key, const unsigned char* hash, size_t hashLength,
                            unsigned char* sig, size_t* sigLength, void*) {
    SoftEcKey* inst = tveng::gostBaseKeyOf(key);
    if (inst == nullptr || sigLength == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // sigLength is passed through to tv_crypt_ec_sign, which sets the signature length; the
    // reversal below is skipped when sig is null.
    const int rc = tv_crypt_ec_sign(inst->key, hash, hashLength, sig, sigLength);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // r || s little-endian reversed as a whole is s || r big-endian: the GOST signature format.
    if (sig != nullptr) {
        // For a 64-byte signature, byte 0 swaps with byte 63, byte 1 with byte 62, and so on.
        std::reverse(sig, sig + *sigLength);
    }
    return 1;
}

int ec_key_derive_vko(tveng::EngKeyObj* key, const tveng::GostDeriveParams* params,
                      unsigned char* out, size_t outLength) {
    SoftEcKey* inst = tveng::gostBaseKeyOf(key);
    if (inst == nullptr || params == nullptr || out == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Only GOST key algorithms pass; the selector below uses the CryptoPro 94 VKO for algorithm
    // 811 and the Streebog-256 VKO for any other.
    if (!tveng::isGostKeyAlgorithm(inst->algorithm)) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    // The UKM must be exactly 8 bytes; for example, a 16-byte UKM is rejected here.
    if (params->ukmLength != 8) {
        TVENG_ERR(tveng::wrong_ukm_len);
        return 0;
    }
    const int selector =
        inst->algorithm == 811 ? TV_CRYPT_VKO_GOSTR3411_94_CRYPTOPRO : TV_CRYPT_VKO_STREEBOG_256;
    return vko(inst, selector, params, params->ukm, params->ukmLength, out, outLength);
}

int tv_eng_soft_ec_key_derive_keg(tveng::EngKeyObj* key, const tveng::GostDeriveParams* params,
                                  unsigned char* out, size_t outLength) {
    SoftEcKey* inst = tveng::gostBaseKeyOf(key);
    if (inst == nullptr || params == nullptr || out == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Only algorithms 979 and 980 are accepted, and both always produce exactly 64 bytes.
    if (inst->algorithm != 979 && inst->algorithm != 980) {
        TVENG_ERR(tveng::wrong_key);
        return 0;
    }
    if (outLength != 64) {
        TVENG_ERR(tveng::wrong_kek_len);
        return 0;
    }
    // Algorithm 979 also uses UKM bytes 16 to 23 in the KDF block, so it needs 24; algorithm 980
    // uses only the first 16. Bytes past these are ignored.
    const size_t minUkm = inst->algorithm == 979 ? 24 : 16;
    if (params->ukm == nullptr || params->ukmLength < minUkm) {
        TVENG_ERR(tveng::wrong_ukm_len);
        return 0;
    }
    // The UKM is big-endian; the library takes it little-endian.
    unsigned char ukm[16];
    // Only the first 16 UKM bytes are reversed; for example, byte 15 becomes ukm[0].
    std::reverse_copy(params->ukm, params->ukm + 16, ukm);
    if (inst->algorithm == 980) {
        // For algorithm 980 the Streebog-512 VKO writes all 64 bytes directly, with no KDF step.
        return vko(inst, TV_CRYPT_VKO_STREEBOG_512, params, ukm, sizeof ukm, out, 64);
    }
    tv::SecureBytes k(32);
    // For algorithm 979 the 32-byte VKO result k is the KDF key.
    int ok = vko(inst, TV_CRYPT_VKO_STREEBOG_256, params, ukm, sizeof ukm, k.data(), 32);
    if (ok == 1) {
        static const char kLabel[] = "kdf tree";
        // The block is 17 bytes: the 9-byte label with its terminating zero, then 8 UKM bytes.
        unsigned char block[sizeof kLabel + 8];
        std::memcpy(block, kLabel, sizeof kLabel);  // the label and its 0x00
        std::memcpy(block + sizeof kLabel, params->ukm + 16, 8);
        const int rc = tv_crypt_kdf_tree(tv_eng_get0_crypt(), k.data(), 32, block, sizeof block, 1,
                                         64, 0, 64, out);
        if (rc != TV_CRYPT_OK) {
            TVENG_CRYPT_ERR(rc);
            ok = 0;
        }
    }
    // The intermediate key is overwritten with random bytes on both the success and failure paths
    // before the SecureBytes buffer is released.
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    return ok;
}

// Generates in the library first, then copies the private scalar into the OpenSSL key, and finally
// sets the OpenSSL public key from the library key, so both sides hold the same pair.
int tv_eng_soft_ec_key_generate(tveng::EngKeyObj* key) {
    SoftEcKey* inst = tveng::gostBaseKeyOf(key);
    if (inst == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int rc = tv_crypt_ec_key_generate(inst->key);
    size_t n = 0;
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_ec_key_get_private(inst->key, nullptr, &n);
    }
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    tv::SecureBytes d(n);
    rc = tv_crypt_ec_key_get_private(inst->key, d.data(), &n);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // BN_secure_new keeps the scalar in OpenSSL's secure heap when one is set up, and
    // BN_clear_free wipes it on both paths.
    BIGNUM* bn = BN_secure_new();
    // The library returns the scalar little-endian, hence BN_lebin2bn.
    if (bn == nullptr || BN_lebin2bn(d.data(), static_cast<int>(n), bn) == nullptr) {
        BN_clear_free(bn);
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return 0;
    }
    const int set = EC_KEY_set_private_key(inst->ec, bn);
    BN_clear_free(bn);
    if (set != 1) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    return tv_eng_set_ossl_pub_key_from_crypt(inst->ec, inst->key);
}

// Delegates to the base key, which also handles a null instance.
int tv_eng_soft_ec_key_set_pub_key(tveng::EngKeyObj* key, const unsigned char* xy, size_t length) {
    return tveng::gostBaseKeySetPublic(tveng::gostBaseKeyOf(key), xy, length);
}

int tv_eng_soft_ec_key_set_priv_key(tveng::EngKeyObj* key, const BIGNUM* d) {
    SoftEcKey* inst = tveng::gostBaseKeyOf(key);
    if (inst == nullptr || d == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // n is the scalar size of the key's parameter set, and d is padded little-endian to exactly n
    // bytes. For example, with n = 32 a 33-byte d makes BN_bn2lebinpad fail, which reports
    // wrong_key_len, as does n = 0.
    const size_t n = tv_crypt_paramset_size(tv_crypt_ec_key_get_paramset(inst->key));
    tv::SecureBytes scalar(n);
    if (n == 0 || BN_bn2lebinpad(d, scalar.data(), static_cast<int>(n)) < 0) {
        TVENG_ERR(tveng::wrong_key_len);
        return 0;
    }
    // Checked: a scalar of 0 or at least q is no key.
    const int rc = tv_crypt_ec_key_set(inst->key, nullptr, 0, scalar.data(), n, 1);
    if (rc != TV_CRYPT_OK) {
        TVENG_CRYPT_ERR(rc);
        return 0;
    }
    // The OpenSSL key is updated only after the library accepted the scalar, and then the public
    // key is derived from the library key.
    if (EC_KEY_set_private_key(inst->ec, d) != 1) {
        TVENG_ERR(ERR_R_EC_LIB);
        return 0;
    }
    return tv_eng_set_ossl_pub_key_from_crypt(inst->ec, inst->key);
}
