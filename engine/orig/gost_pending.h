// Stand-in for the shared pkey sign another engine module is still landing; removed when it
// arrives.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>

namespace tveng {

int pending_pkey_sign(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                     size_t tbslen);

}  // namespace tveng
