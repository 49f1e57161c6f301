// One tv_crypt cipher encrypting a buffer in place, again and again: the direct figure that the
// cipher benchmarks set beside their peers and beside the engine's EVP ciphers.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tv_crypt_cipher.h"

inline void streamTvCrypt(benchmark::State& state, tv_crypt_ctx* ctx, int algorithm, int mode,
                          int keyChange, const uint8_t* key, const uint8_t* iv, size_t ivLength,
                          size_t size) {
    std::vector<uint8_t> data(size, 0x5a);
    tv_crypt_cipher* c = nullptr;
    tv_crypt_cipher_new(ctx, algorithm, &c);
    tv_crypt_mode_params p{};
    p.mode = mode;
    p.key_change = keyChange;
    p.iv = iv;
    p.iv_length = ivLength;
    tv_crypt_cipher_encrypt_init(c, key, 32, &p);
    for (auto _ : state) {
        tv_crypt_cipher_encrypt_inplace(c, data.data(), size);
        benchmark::DoNotOptimize(data.data());
    }
    tv_crypt_cipher_reset(c);
    tv_crypt_cipher_free(c);
    state.SetBytesProcessed(int64_t(state.iterations() * size));
}
