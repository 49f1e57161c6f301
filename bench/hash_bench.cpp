// Throughput of Streebog-256, Streebog-512 and GOST R 34.11-94 (CryptoPro) in tv_crypt, libgcrypt
// and nettle on 64 B, 1 KiB and 1 MiB messages, run side by side; ends with our/their time ratios
// (below 1: we are faster), each the best of three repetitions.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <nettle/gosthash94.h>
#include <nettle/nettle-meta.h>
#include <nettle/streebog.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "best_of_three.h"
#include "tv_crypt.h"

namespace {

// The same hash under each library's identifier. nettle is driven through its generic nettle_hash
// table of init, update and digest.
struct Algorithm {
    const char* name;
    int ours;
    int gcrypt;
    const nettle_hash* nettle;
};

const Algorithm kAlgorithms[] = {
    {"streebog256", TV_CRYPT_HASH_STREEBOG_256, GCRY_MD_STRIBOG256, &nettle_streebog256},
    {"streebog512", TV_CRYPT_HASH_STREEBOG_512, GCRY_MD_STRIBOG512, &nettle_streebog512},
    {"gost94cp", TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO, GCRY_MD_GOSTR3411_CP, &nettle_gosthash94cp},
};
const size_t kSizes[] = {64, 1024, 1024 * 1024};
// Name parts for reading times back after the run. They must match the literals given to runName
// at registration, in this order.
const char* const kImplementations[] = {"ours", "libgcrypt", "nettle"};

// Created in main before any benchmark runs and freed after all have finished.
tv_crypt_ctx* g_ctx = nullptr;

// One hash object is made outside the timed loop, so each iteration times only init, one update of
// the whole message and final. length is reset every iteration because final takes it by pointer.
void runOurs(benchmark::State& state, const Algorithm& algorithm, size_t size) {
    const std::vector<uint8_t> data(size, 0xa5);
    tv_crypt_hash* hash = nullptr;
    if (tv_crypt_hash_new(g_ctx, algorithm.ours, &hash) != TV_CRYPT_OK) {
        state.SkipWithError("tv_crypt_hash_new failed");
        return;
    }
    uint8_t out[64];
    for (auto _ : state) {
        size_t length = sizeof out;
        tv_crypt_hash_init(hash);
        tv_crypt_hash_update(hash, data.data(), data.size());
        tv_crypt_hash_final(hash, out, &length);
        benchmark::DoNotOptimize(out);
    }
    tv_crypt_hash_free(hash);
    // Bytes are iterations times message size, so the reported throughput counts message bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// One handle throughout. Resetting before each write starts a new message, and gcry_md_read yields
// the digest.
void runGcrypt(benchmark::State& state, const Algorithm& algorithm, size_t size) {
    const std::vector<uint8_t> data(size, 0xa5);
    gcry_md_hd_t md = nullptr;
    gcry_md_open(&md, algorithm.gcrypt, 0);
    for (auto _ : state) {
        gcry_md_reset(md);
        gcry_md_write(md, data.data(), data.size());
        benchmark::DoNotOptimize(gcry_md_read(md, algorithm.gcrypt));
    }
    gcry_md_close(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void runNettle(benchmark::State& state, const Algorithm& algorithm, size_t size) {
    const std::vector<uint8_t> data(size, 0xa5);
    // The context is a byte buffer of the table's context_size. digest_size asks for the full
    // output, at most the 64 bytes of out.
    std::vector<uint8_t> ctx(algorithm.nettle->context_size);
    uint8_t out[64];
    for (auto _ : state) {
        algorithm.nettle->init(ctx.data());
        algorithm.nettle->update(ctx.data(), data.size(), data.data());
        algorithm.nettle->digest(ctx.data(), algorithm.nettle->digest_size, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Gives names such as streebog512/nettle/1024, which also key the reporter's times.
std::string runName(const Algorithm& algorithm, const char* implementation, size_t size) {
    return std::string(algorithm.name) + "/" + implementation + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
    gcry_check_version(nullptr);
    const tv_crypt_callbacks callbacks{};
    if (tv_crypt_ctx_new(&callbacks, &g_ctx) != TV_CRYPT_OK) {
        return 1;
    }
    for (const Algorithm& algorithm : kAlgorithms) {
        for (const size_t size : kSizes) {
            benchmark::RegisterBenchmark(runName(algorithm, "ours", size).c_str(), runOurs,
                                         algorithm, size)
                ->Apply(repeated);
            benchmark::RegisterBenchmark(runName(algorithm, "libgcrypt", size).c_str(), runGcrypt,
                                         algorithm, size)
                ->Apply(repeated);
            benchmark::RegisterBenchmark(runName(algorithm, "nettle", size).c_str(), runNettle,
                                         algorithm, size)
                ->Apply(repeated);
        }
    }
    // Runs after registration so command-line flags, a filter among them, apply to the registered
    // runs. Filtered runs then lack times, hence the skip below.
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& times = reporter.times();
    std::printf("\nTime ratios ours/theirs (below 1.00: tv_crypt is faster)\n");
    std::printf("%-12s %8s %12s %12s %14s\n", "algorithm", "size", "/libgcrypt", "/nettle",
                "/faster peer");
    for (const Algorithm& algorithm : kAlgorithms) {
        for (const size_t size : kSizes) {
            const auto ours = times.find(runName(algorithm, kImplementations[0], size));
            const auto gcrypt = times.find(runName(algorithm, kImplementations[1], size));
            const auto nettle = times.find(runName(algorithm, kImplementations[2], size));
            if (ours == times.end() || gcrypt == times.end() || nettle == times.end()) {
                continue;  // filtered out
            }
            // Uses the smaller peer time. Ours 2.0, libgcrypt 3.0 and nettle 2.5 give 2.0 / 2.5 =
            // 0.80.
            const double faster = std::min(gcrypt->second, nettle->second);
            std::printf("%-12s %8zu %12.2f %12.2f %14.2f\n", algorithm.name, size,
                        ours->second / gcrypt->second, ours->second / nettle->second,
                        ours->second / faster);
        }
    }
    tv_crypt_ctx_free(g_ctx);
    benchmark::Shutdown();
    return 0;
}
