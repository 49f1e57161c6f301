// The MAC key record handed to a MAC digest through EVP_MD_CTRL_ALG_CTRL with p1 0 (the MAC
// pkey method's form): the NID of a MAC whose kind the key has, or of the GOST 28147-89 parameter
// set a 28147-89 MAC takes (0: the digest's own), and the 32-byte key.
#pragma once

#include <cstdint>

namespace tveng {

struct MacKeyRecord {
    int nid;
    uint8_t key[32];
};

}  // namespace tveng
