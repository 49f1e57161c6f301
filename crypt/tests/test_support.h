// Helpers shared by the tv_crypt tests (cipher, MAC, hash, DRBG, KDF, wrap): hex, a context with
// a real random source, the vector-file readers and random splitting of inputs.
#pragma once

#include <sys/random.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tv/hex.h"
#include "tv_crypt.h"

namespace tvtest {

using Bytes = std::vector<uint8_t>;

// Vectors as the standards print them: digit pairs, spaces and colons between them ignored.
inline Bytes hex(std::string text) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == ':'; }),
        text.end());
    auto bytes = tv::hex::decode<Bytes>(text);
    if (!bytes) {
        throw std::runtime_error("bad hex: " + text);
    }
    return std::move(*bytes);
}

inline std::string toHex(const uint8_t* p, size_t n) {
    return tv::hex::encode(p, p + n);
}
inline std::string toHex(const Bytes& b) {
    return toHex(b.data(), b.size());
}

inline int systemRng(uint8_t* buffer, size_t length) {
    return getrandom(buffer, length, 0) == ssize_t(length) ? 0 : 1;
}

struct CtxDeleter {
    void operator()(tv_crypt_ctx* c) const { tv_crypt_ctx_free(c); }
};
using CtxPtr = std::unique_ptr<tv_crypt_ctx, CtxDeleter>;

inline CtxPtr makeContext(bool withRng = true) {
    tv_crypt_callbacks cb{withRng ? systemRng : nullptr, nullptr, nullptr, nullptr};
    tv_crypt_ctx* ctx = nullptr;
    if (tv_crypt_ctx_new(&cb, &ctx) != TV_CRYPT_OK) {
        throw std::runtime_error("context");
    }
    return CtxPtr(ctx);
}

struct CipherDeleter {
    void operator()(tv_crypt_cipher* c) const {
        tv_crypt_cipher_reset(c);
        tv_crypt_cipher_free(c);
    }
};
using CipherPtr = std::unique_ptr<tv_crypt_cipher, CipherDeleter>;

inline CipherPtr makeCipher(tv_crypt_ctx* ctx, int algorithm) {
    tv_crypt_cipher* c = nullptr;
    if (tv_crypt_cipher_new(ctx, algorithm, &c) != TV_CRYPT_OK) {
        throw std::runtime_error("cipher");
    }
    return CipherPtr(c);
}

// One record of a vector file: "name = value" lines, records separated by blank lines, '#'
// starts a comment line.
using Record = std::map<std::string, std::string>;

inline std::vector<Record> readVectors(const std::string& file) {
    const std::string path = std::string(TV_CRYPT_TEST_DATA) + "/" + file;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<Record> out;
    Record current;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            if (!current.empty()) {
                out.push_back(current);
                current.clear();
            }
            continue;
        }
        auto trim = [](std::string s) {
            const auto b = s.find_first_not_of(" \t");
            const auto e = s.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        current[key] += value;  // a value may continue on following "key =" lines
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

inline std::string trim(const std::string& s) {
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// Lines of a file of the test data folder split at '|' (fields as written, blanks kept),
// comments and blank lines skipped.
inline std::vector<std::vector<std::string>> readTable(const std::string& file) {
    const std::string path = std::string(TV_CRYPT_TEST_DATA) + "/" + file;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (trim(line).empty() || trim(line)[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, '|')) {
            fields.push_back(field);
        }
        rows.push_back(fields);
    }
    return rows;
}

inline long num(const Record& r, const std::string& key, long fallback = 0) {
    const auto it = r.find(key);
    return it == r.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
}
inline Bytes bytes(const Record& r, const std::string& key) {
    const auto it = r.find(key);
    return it == r.end() ? Bytes() : hex(it->second);
}

// Cut points for processing `length` bytes in pieces: none, each single split of short inputs,
// byte by byte, and a few random splittings.
inline std::vector<std::vector<size_t>> splittings(size_t length, std::mt19937& rng) {
    std::vector<std::vector<size_t>> out;
    out.push_back({length});
    if (length <= 64) {
        for (size_t cut = 1; cut < length; ++cut) {
            out.push_back({cut, length - cut});
        }
        out.push_back(std::vector<size_t>(length, 1));
    }
    for (int k = 0; k < 4; ++k) {
        std::vector<size_t> parts;
        size_t left = length;
        while (left > 0) {
            const size_t take =
                std::min<size_t>(left, std::uniform_int_distribution<size_t>(0, 70)(rng));
            parts.push_back(take);
            left -= take;
        }
        out.push_back(parts);
    }
    return out;
}

inline Bytes randomBytes(size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b) {
        x = uint8_t(rng());
    }
    return b;
}

}  // namespace tvtest
