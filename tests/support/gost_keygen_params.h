// The DER parameter-set OIDs of the GOST key pairs the tests make on the software token, and the
// key-generation block for one; used by the token library's, the GOST engine's and the core's
// token tests.
#pragma once

#include <cstring>

#include "libp11.h"

namespace p11test {

inline constexpr unsigned char kCryptoProA[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                0x02, 0x02, 0x23, 0x01};
inline constexpr unsigned char kTc26_512A[] = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07,
                                               0x01, 0x02, 0x01, 0x02, 0x01};
inline constexpr unsigned char kHash94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
inline constexpr unsigned char kHash12_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                0x07, 0x01, 0x01, 0x02, 0x02};
inline constexpr unsigned char kHash12_512[] = {0x06, 0x08, 0x2A, 0x85, 0x03,
                                                0x07, 0x01, 0x01, 0x02, 0x03};

// A GOST key pair labelled and identified by id, with no validity dates.
inline PKCS11_keygen_params_st gostParams(CK_KEY_TYPE type, const unsigned char* curve,
                                          size_t curveLen, const unsigned char* hash,
                                          size_t hashLen, const char* id, unsigned int flags = 0) {
    PKCS11_keygen_params_st params{};
    params.type = type;
    params.gostR3410Params = curve;
    params.gostR3410ParamsLen = curveLen;
    params.gostR3411Params = hash;
    params.gostR3411ParamsLen = hashLen;
    params.id = reinterpret_cast<const unsigned char*>(id);
    params.idLen = std::strlen(id);
    params.label = id;
    params.flags = flags;
    std::memcpy(params.startDate.value, "00000000", 8);
    std::memcpy(params.endDate.value, "00000000", 8);
    return params;
}

}  // namespace p11test
