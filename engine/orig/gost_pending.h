// Stand-ins for functions other engine modules are still landing (the shared pkey sign, GOST
// key exchange and the CMS envelope control); removed as they arrive.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>

namespace tveng {

int pending_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                     size_t tbslen);

}  // namespace tveng
