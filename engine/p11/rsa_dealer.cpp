// RSA dealer: padding to mechanism, then Init and the one-shot call on the token.
#include "p11/rsa_dealer.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include "p11/dealer_support.h"
#include "util/errors.h"
#include "util/lock.h"

namespace tveng {
namespace {

// The dealer table is built once and shared by every RSA dealer.
LazyTable<RsaDealerOps> g_table;

// The only thing a dealer owns is its reference on the session, so freeing it just drops that
// reference.
void rsaDealerFree(RsaDealerObj* dealer) {
    if (dealer != nullptr) {
        dealerReleaseSession(&dealer->inst);
    }
}

// The mechanism for OpenSSL's padding; false (pkcs11_mechanism_invalid) for one without.
bool mechanismOf(const RsaPaddingRecord* padding, CK_MECHANISM& mechanism) {
    // The mechanism is reset first so that a failed mapping leaves no stale parameter pointer
    // behind.
    mechanism = CK_MECHANISM{0, nullptr, 0};
    // A null padding record maps to -1, falls to the default case and is reported as an invalid
    // mechanism.
    switch (padding == nullptr ? -1 : padding->padding) {
        case RSA_PKCS1_PADDING:
            mechanism.mechanism = CKM_RSA_PKCS;
            return true;
        case RSA_NO_PADDING:
            mechanism.mechanism = CKM_RSA_X_509;
            return true;
        case RSA_PKCS1_OAEP_PADDING:
            if (padding->oaep == nullptr) {
                TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
                return false;
            }
            mechanism.mechanism = CKM_RSA_PKCS_OAEP;
            // The OAEP parameters are referenced, not copied, so the padding record must outlive
            // the token call. The PSS parameters below work the same way.
            mechanism.pParameter = padding->oaep;
            mechanism.ulParameterLen = sizeof(CK_RSA_PKCS_OAEP_PARAMS);
            return true;
        case RSA_PKCS1_PSS_PADDING:
            if (padding->pss == nullptr) {
                TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
                return false;
            }
            mechanism.mechanism = CKM_RSA_PKCS_PSS;
            mechanism.pParameter = padding->pss;
            mechanism.ulParameterLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);
            return true;
        default:
            // A padding OpenSSL knows but with no mapping here is reported with the reason the
            // token would give for CKR_MECHANISM_INVALID.
            TVENG_ERR(reasonOfCkRv(CKR_MECHANISM_INVALID));
            return false;
    }
}

// `signs`: the output is a signature, as long as the modulus; a plaintext may be any shorter
// length.
int run(RsaDealerObj* dealer, SessInitSlot init, SessOneShotSlot call, const RsaKeyObj* key,
        const unsigned char* in, size_t inLength, unsigned char* out, size_t* outLength,
        const RsaPaddingRecord* padding, bool signs) {
    if (dealer == nullptr || dealer->inst == nullptr || key == nullptr || key->inst == nullptr) {
        TVENG_ERR(ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // Only objects whose algorithm slot answers NID_rsaEncryption are accepted; RSA key objects
    // set that value at construction.
    if (key->ops->algorithm(key) != NID_rsaEncryption) {
        TVENG_ERR(wrong_key);
        return 0;
    }
    CK_MECHANISM mechanism{};
    if (!mechanismOf(padding, mechanism)) {
        return 0;
    }
    // For a signature the output length is fixed at the modulus byte count; for example, a
    // 2048-bit or a 2047-bit modulus both give 256. Decryption passes 0, because the plaintext
    // length varies.
    const BIGNUM* modulus = key->ops->modulus(key);
    const size_t size =
        signs && modulus != nullptr ? static_cast<size_t>(BN_num_bytes(modulus)) : 0;
    // The dealer keeps only the raw session handle, so it is rebuilt into a session object to call
    // through its table. `init` and `call` are the member slots chosen by rsaDealerSign or
    // rsaDealerDecrypt.
    return singleOutputOperation(sessionFromHandle(dealer->inst), init, call, &mechanism,
                                 key->inst->handle, in, inLength, out, outLength, size);
}

int rsaDealerSign(RsaDealerObj* dealer, const RsaKeyObj* key, const unsigned char* in,
                  size_t inLength, unsigned char* out, size_t* outLength,
                  const RsaPaddingRecord* padding) {
    return run(dealer, &SessOps::sign_init, &SessOps::sign, key, in, inLength, out, outLength,
               padding, true);
}

int rsaDealerDecrypt(RsaDealerObj* dealer, const RsaKeyObj* key, const unsigned char* in,
                     size_t inLength, unsigned char* out, size_t* outLength,
                     const RsaPaddingRecord* padding) {
    return run(dealer, &SessOps::decrypt_init, &SessOps::decrypt, key, in, inLength, out, outLength,
               padding, false);
}

const RsaDealerOps* rsaDealerTable() {
    return lazyTable(g_table, [](RsaDealerOps& ops) {
        ops.free = rsaDealerFree;
        ops.sign = rsaDealerSign;
        ops.decrypt = rsaDealerDecrypt;
    });
}

}  // namespace

RsaDealerObj rsaDealerNull() {
    return RsaDealerObj{rsaDealerTable(), nullptr};
}

RsaDealerObj rsaDealerNew(SessObj session) {
    const RsaDealerOps* ops = rsaDealerTable();
    if (ops == nullptr) {
        TVENG_ERR(ERR_R_MALLOC_FAILURE);
        return RsaDealerObj{nullptr, nullptr};
    }
    // If the table cannot be built, both fields are null rather than the table with a null
    // instance.
    return RsaDealerObj{ops, dealerTakeSession(session)};
}

}  // namespace tveng
