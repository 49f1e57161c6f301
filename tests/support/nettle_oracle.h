// GOST R 34.10 signatures, VKO and GOST hashes computed by nettle: the independent check of the
// token's libgcrypt results. Curves: gc256b (CryptoPro-A) and gc512a (TC26 512 A).
#pragma once

#include <cstddef>
#include <vector>

namespace softtoken_test {

using Bytes = std::vector<unsigned char>;

struct NettleKey {
    Bytes privateLe;  // d, little-endian
    Bytes publicLe;   // X || Y, each little-endian
};

// size: 32 (gc256b) or 64 (gc512a).
NettleKey nettleGenerate(size_t size);
// signature: s || r big-endian, as the token gives it.
bool nettleVerify(size_t size, const Bytes& publicLe, const Bytes& hash, const Bytes& signature);
// The agreed point X || Y little-endian.
Bytes nettleVko(size_t size, const Bytes& privateLe, const Bytes& peerPublicLe, const Bytes& ukm);
Bytes nettleStreebog256(const Bytes& data);
Bytes nettleStreebog512(const Bytes& data);
Bytes nettleGost94cp(const Bytes& data);
Bytes nettleHmacStreebog256(const Bytes& key, const Bytes& data);

}  // namespace softtoken_test
