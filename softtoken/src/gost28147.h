// GOST 28147-89 through libgcrypt: CFB encryption with CryptoPro key meshing (CKM_GOST28147), the
// IMIT MAC, and the CryptoPro key wrap with KEK diversification (CKM_GOST28147_KEY_WRAP).
#pragma once

#include <string>

#include "bytes.h"

namespace softtoken {
namespace gost28147 {

// The S-box OID named by a CKA_GOST28147_PARAMS value (CryptoPro A-D, test, TC26 Z); an empty
// value gives CryptoPro-A. CkError(CKR_DOMAIN_PARAMS_INVALID) for anything else.
std::string sboxFromParams(const Bytes& der);

Bytes ecb(const Bytes& key, const std::string& sbox, const Bytes& data, bool decrypt);
Bytes cfb(const Bytes& key, const std::string& sbox, const Bytes& iv, const Bytes& data,
          bool decrypt);
Bytes imit(const Bytes& key, const std::string& sbox, const Bytes& iv, const Bytes& data);
// KEK(UKM) of the CryptoPro key wrap.
Bytes diversify(const Bytes& kek, const std::string& sbox, const Bytes& ukm);
// 32-byte key -> encrypted key (32) || MAC (4).
Bytes wrap(const Bytes& kek, const std::string& sbox, const Bytes& ukm, const Bytes& key);
// The reverse; CkError(CKR_WRAPPED_KEY_INVALID) when the MAC does not match.
Bytes unwrap(const Bytes& kek, const std::string& sbox, const Bytes& ukm, const Bytes& wrapped);

}  // namespace gost28147
}  // namespace softtoken
