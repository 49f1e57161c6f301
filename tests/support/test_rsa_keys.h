// Fixed RSA-2048 keys for tests that need some RSA key, not a fresh one (data/rsa2048-<n>.pem,
// made by data/make-certs.sh). ctest runs every test case as its own process, so a suite's set-up
// that generated its keys spent seconds on them in every case. Also writing keys as PEM files for
// the openssl command.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tv/openssl_handles.h"

namespace coretest {

constexpr int kFixedRsaKeys = 10;

inline bool writePrivateKey(EVP_PKEY* key, const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        return false;
    }
    const bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(out);
    return written;
}

// The next fixed key: every call takes another one, so the keys of a process (a CA's and its
// signer's) differ. Null once all are taken, or outside ctest, which names the source folder.
inline openssl::EvpPkeyPtr nextFixedRsaKey() {
    static std::atomic<int> taken{0};
    const char* source = std::getenv("TV_SOURCE_DIR");
    const int number = ++taken;
    if (source == nullptr || number > kFixedRsaKeys) {
        return nullptr;
    }
    const std::string path =
        std::string(source) + "/tests/support/data/rsa2048-" + std::to_string(number) + ".pem";
    FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        return nullptr;
    }
    openssl::EvpPkeyPtr key(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
    std::fclose(in);
    return key;
}

// An RSA key of the size, distinct from the others this process took: a fixed one while they
// last, else a generated one.
inline openssl::EvpPkeyPtr testRsaKey(unsigned bits = 2048) {
    openssl::EvpPkeyPtr key = bits == 2048 ? nextFixedRsaKey() : nullptr;
    return key ? std::move(key) : openssl::EvpPkeyPtr(EVP_RSA_gen(bits));
}

// testRsaKey's key as a PEM file, for the openssl command's "-key" in place of "-newkey rsa:...".
inline bool writeTestRsaKey(const std::string& path, unsigned bits = 2048) {
    const openssl::EvpPkeyPtr key = testRsaKey(bits);
    return key && writePrivateKey(key.get(), path);
}

}  // namespace coretest
