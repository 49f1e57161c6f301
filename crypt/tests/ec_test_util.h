// Helpers of the GOST curve family's tests: hex and byte-order conversion, a seeded random source,
// key-value vector files from tests/data/.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tv/hex.h"
#include "tv_crypt.h"

namespace ectest {

using Bytes = std::vector<uint8_t>;

inline Bytes fromHex(const std::string& hex) {
    auto bytes = tv::hex::decode<Bytes>(hex);
    if (!bytes) {
        throw std::runtime_error("bad hex: " + hex);
    }
    return std::move(*bytes);
}

inline std::string toHex(const Bytes& b) {
    return tv::hex::encode(b, '\0', tv::hex::Letters::upper);
}

inline Bytes reversed(Bytes b) {
    return Bytes(b.rbegin(), b.rend());
}

// A big-endian hex number as a little-endian byte string of n bytes.
inline Bytes leFromBeHex(const std::string& hex, size_t n) {
    Bytes be = fromHex(hex);
    while (be.size() > n && be.front() == 0) {
        be.erase(be.begin());
    }
    Bytes le(be.rbegin(), be.rend());
    le.resize(n, 0);
    return le;
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Deterministic source for tests (seeded per test), or the OS generator for nonces.
inline std::mt19937_64& testEngine() {
    static std::mt19937_64 engine(20261213);
    return engine;
}

inline int testRng(uint8_t* buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<uint8_t>(testEngine()());
    }
    return 0;
}

inline Bytes randomBytes(size_t n) {
    Bytes b(n);
    testRng(b.data(), n);
    return b;
}

// Records of "key value" lines separated by blank lines; '#' starts a comment line.
inline std::vector<std::map<std::string, std::string>> readVectors(const std::string& name) {
    const std::string path = std::string(TV_CRYPT_EC_TEST_DATA) + "/" + name;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<std::map<std::string, std::string>> records;
    std::map<std::string, std::string> current;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string key, value;
        if (!(fields >> key)) {
            if (!current.empty()) {
                records.push_back(current);
                current.clear();
            }
            continue;
        }
        fields >> value;
        current[key] = value;
    }
    if (!current.empty()) {
        records.push_back(current);
    }
    return records;
}

// A context over the test source, freed at scope end.
struct Context {
    tv_crypt_ctx* ctx = nullptr;
    explicit Context(tv_crypt_rng_fn rng = testRng) {
        const tv_crypt_callbacks callbacks{rng, nullptr, nullptr, nullptr};
        if (tv_crypt_ctx_new(&callbacks, &ctx) != TV_CRYPT_OK) {
            throw std::runtime_error("tv_crypt_ctx_new failed");
        }
    }
    ~Context() { tv_crypt_ctx_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

struct Key {
    tv_crypt_ec_key* key = nullptr;
    Key() = default;
    ~Key() { tv_crypt_ec_key_free(key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

}  // namespace ectest
