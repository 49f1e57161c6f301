// Helpers the GOST engine's tests share: hexadecimal vectors and opening a key transport, beside
// running commands and scratch folders from the shared test helpers.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/shell_helpers.h"
#include "support/test-folder.h"
#include "tv/hex.h"
#include "tv/openssl_handles.h"

namespace gosttest {

using p11test::run;
using testing_support::makeTestFolder;
using Bytes = std::vector<unsigned char>;

inline Bytes hex(const std::string& text) {
    return tv::hex::decode(text).value();
}

// Opens a key transport with the own key into at most room bytes; the EVP result.
inline int decryptKey(EVP_PKEY* own, const Bytes& transport, Bytes& cek, size_t room = 32) {
    openssl::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
    EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    cek.assign(room, 0);
    size_t length = cek.size();
    const int rc =
        EVP_PKEY_decrypt(ctx.get(), cek.data(), &length, transport.data(), transport.size());
    cek.resize(rc == 1 ? length : 0);
    return rc;
}

}  // namespace gosttest
