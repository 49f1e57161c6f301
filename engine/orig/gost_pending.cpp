// Stand-ins for functions other engine modules are still landing.
#include "orig/gost_pending.h"

#include <openssl/err.h>

#include "util/engine_key.h"
#include "util/errors.h"

namespace tveng {

// A NULL sig is a size query. It sets *siglen to the signature size and returns 1: 128 bytes for a
// 980 key, 64 for any other type. A smaller buffer fails with buffer_too_small. *siglen is set to
// the size before the key's sign slot runs, and that slot may still change it.
int pending_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                     size_t tbslen) {
    EVP_PKEY* pkey = EVP_PKEY_CTX_get0_pkey(ctx);
    if (siglen == nullptr || pkey == nullptr) {
        return 0;
    }
    const size_t size = EVP_PKEY_get_base_id(pkey) == 980 ? 128 : 64;
    if (sig == nullptr) {
        *siglen = size;
        return 1;
    }
    if (*siglen < size) {
        TVENG_ERR(tveng::buffer_too_small);
        return 0;
    }
    *siglen = size;
    tveng::EngKeyObj key = tveng::engKeyOfEc(static_cast<const EC_KEY*>(EVP_PKEY_get0(pkey)));
    if (key.inst == nullptr) {
        return 0;
    }
    return key.ops->sign(&key, tbs, tbslen, sig, siglen, nullptr);
}

}  // namespace tveng
