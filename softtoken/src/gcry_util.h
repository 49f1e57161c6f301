// libgcrypt cipher and MAC handle owners and the error check, shared by the GOST files that call
// libgcrypt (gost_math, gost28147, gost_family).
#pragma once

#include <memory>

#include <gcrypt.h>

#include "ck_error.h"

namespace softtoken {
namespace gcry {

struct CipherFree {
    void operator()(gcry_cipher_hd_t h) const { gcry_cipher_close(h); }
};
struct MacFree {
    void operator()(gcry_mac_hd_t h) const { gcry_mac_close(h); }
};
using Cipher = std::unique_ptr<gcry_cipher_handle, CipherFree>;
using Mac = std::unique_ptr<gcry_mac_handle, MacFree>;

// Throws CkError(CKR_FUNCTION_FAILED) when a libgcrypt call failed.
inline void check(gcry_error_t err) {
    if (err != 0) {
        throw CkError(CKR_FUNCTION_FAILED);
    }
}

}  // namespace gcry
}  // namespace softtoken
