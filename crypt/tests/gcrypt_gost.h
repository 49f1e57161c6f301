// libgcrypt's GOST 28147-89 as the oracle of the cipher and key-wrap peer tests: the S-box OID of
// each of our GOST 28147-89 algorithm identifiers and the imitation (MAC) under one S-box.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace tvtest {

inline const char* sboxOid(int alg) {
    switch (alg) {
        case 16:
            return "1.2.643.7.1.2.5.1.1";
        case 17:
            return "1.2.643.2.2.31.1";
        case 18:
            return "1.2.643.2.2.31.2";
        case 19:
            return "1.2.643.2.2.31.3";
        case 21:
            return "1.2.643.2.2.31.0";
        default:
            return "1.2.643.2.2.31.4";
    }
}

inline Bytes gcryptImit(const char* oid, const Bytes& key, const Bytes& iv, const Bytes& data) {
    gcry_mac_hd_t h = nullptr;
    EXPECT_EQ(gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
    EXPECT_EQ(gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(oid), 0), 0u);
    EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0u);
    if (!iv.empty()) {
        EXPECT_EQ(gcry_mac_setiv(h, iv.data(), iv.size()), 0u);
    }
    if (!data.empty()) {
        EXPECT_EQ(gcry_mac_write(h, data.data(), data.size()), 0u);
    }
    Bytes out(4);
    size_t len = out.size();
    EXPECT_EQ(gcry_mac_read(h, out.data(), &len), 0u);
    gcry_mac_close(h);
    return out;
}

}  // namespace tvtest
