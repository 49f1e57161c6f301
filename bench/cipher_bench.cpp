// Cipher and MAC throughput of tv_crypt beside libgcrypt and GnuTLS on 1 KiB and 1 MiB, run side
// by side; ends with our/their time ratios. Ciphers stream (one key set-up, the benchmark loop
// keeps encrypting); MACs key, absorb and finish once per message, as a record MAC does.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "best_of_three.h"
#include "tv_crypt.h"
#include "tv_crypt_stream.h"

namespace {

// Created in main before any benchmark runs and freed after the table is printed; every oursCipher
// and oursMac runner uses it.
tv_crypt_ctx* g_ctx = nullptr;
// Each algorithm and implementation pair runs once at 1 KiB and once at 1 MiB.
const size_t kSizes[] = {1024, 1 << 20};
// One 32-byte key and one 8-byte IV are shared by every implementation, so all of them encrypt the
// same input under the same key.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[8] = {9, 8, 7, 6, 5, 4, 3, 2};

// Random callback for tv_crypt: it returns 0 only when getrandom fills the whole buffer and 1
// otherwise.
int systemRng(uint8_t* buffer, size_t length) {
    return getrandom(buffer, length, 0) == ssize_t(length) ? 0 : 1;
}

using Runner = std::function<void(benchmark::State&, size_t)>;

// Holds one algorithm's three runners, each taking the state and a message size; an empty runner
// is never registered.
struct Algorithm {
    const char* name;
    Runner ours;
    Runner gcrypt;  // empty when libgcrypt has no such algorithm
    Runner gnutls;
};

// ivLength is the number of kIv bytes handed to streamTvCrypt, chosen per algorithm in
// algorithms(): 8, or 4 for magma-ctr.
Runner oursCipher(int alg, int mode, int keyChange, size_t ivLength) {
    return [=](benchmark::State& state, size_t size) {
        streamTvCrypt(state, g_ctx, alg, mode, keyChange, kKey, kIv, ivLength, size);
    };
}

// The cipher object is made once, but key, absorb and finish happen on every iteration, so MAC key
// set-up is timed per message. The 16-byte tag holds the largest tag, and length is reset before
// each finish.
Runner oursMac(int alg, int kind) {
    return [=](benchmark::State& state, size_t size) {
        std::vector<uint8_t> data(size, 0x5a);
        tv_crypt_cipher* c = nullptr;
        tv_crypt_cipher_new(g_ctx, alg, &c);
        tv_crypt_mac_params p{};
        p.kind = kind;
        uint8_t tag[16];
        for (auto _ : state) {
            tv_crypt_mac_init(c, kKey, 32, &p);
            tv_crypt_mac_update(c, data.data(), size);
            size_t length = sizeof tag;
            tv_crypt_mac_final(c, tag, &length);
            benchmark::DoNotOptimize(tag);
        }
        tv_crypt_cipher_reset(c);
        tv_crypt_cipher_free(c);
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    };
}

// One handle is keyed once before the loop, with its S-box chosen by OID. A nonzero ctrLength sets
// a counter of that many bytes; otherwise an 8-byte IV is set. The null input with length 0
// encrypts data in place, so the stream continues across iterations.
Runner gcryptCipher(int algo, int mode, const char* oid, size_t ctrLength) {
    return [=](benchmark::State& state, size_t size) {
        std::vector<uint8_t> data(size, 0x5a);
        gcry_cipher_hd_t h = nullptr;
        gcry_cipher_open(&h, algo, mode, 0);
        gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(oid), 0);
        gcry_cipher_setkey(h, kKey, 32);
        if (ctrLength != 0) {
            gcry_cipher_setctr(h, kIv, ctrLength);
        } else {
            gcry_cipher_setiv(h, kIv, 8);
        }
        for (auto _ : state) {
            gcry_cipher_encrypt(h, data.data(), size, nullptr, 0);
            benchmark::DoNotOptimize(data.data());
        }
        gcry_cipher_close(h);
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    };
}

// Opens, keys and closes a handle for every message, matching oursMac's per-message key set-up;
// the tag is 4 bytes.
Runner gcryptImit() {
    return [](benchmark::State& state, size_t size) {
        std::vector<uint8_t> data(size, 0x5a);
        uint8_t tag[4];
        for (auto _ : state) {
            gcry_mac_hd_t h = nullptr;
            gcry_mac_open(&h, GCRY_MAC_GOST28147_IMIT, 0, nullptr);
            gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.7.1.2.5.1.1"), 0);
            gcry_mac_setkey(h, kKey, 32);
            gcry_mac_write(h, data.data(), size);
            size_t length = sizeof tag;
            gcry_mac_read(h, tag, &length);
            gcry_mac_close(h);
            benchmark::DoNotOptimize(tag);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    };
}

// The IV length comes from GnuTLS for the algorithm; the key and IV are set once, and the loop
// keeps encrypting in place.
Runner gnutlsCipher(gnutls_cipher_algorithm_t alg) {
    return [=](benchmark::State& state, size_t size) {
        std::vector<uint8_t> data(size, 0x5a);
        gnutls_cipher_hd_t h = nullptr;
        gnutls_datum_t k{const_cast<uint8_t*>(kKey), 32};
        gnutls_datum_t v{const_cast<uint8_t*>(kIv), unsigned(gnutls_cipher_get_iv_size(alg))};
        gnutls_cipher_init(&h, alg, &k, &v);
        for (auto _ : state) {
            gnutls_cipher_encrypt(h, data.data(), size);
            benchmark::DoNotOptimize(data.data());
        }
        gnutls_cipher_deinit(h);
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    };
}

// gnutls_hmac_fast keys, absorbs and finishes in one call per message.
Runner gnutlsMac(gnutls_mac_algorithm_t alg) {
    return [=](benchmark::State& state, size_t size) {
        std::vector<uint8_t> data(size, 0x5a);
        uint8_t tag[16];
        for (auto _ : state) {
            gnutls_hmac_fast(alg, kKey, 32, data.data(), size, tag);
            benchmark::DoNotOptimize(tag);
        }
        state.SetBytesProcessed(int64_t(state.iterations() * size));
    };
}

// S-box OID passed to libgcrypt for its GOST 28147 cipher entries.
const char* const kZ = "1.2.643.7.1.2.5.1.1";

// A nullptr in the libgcrypt slot becomes an empty Runner, so that pair is skipped at
// registration.
std::vector<Algorithm> algorithms() {
    return {
        {"gost89-cnt-mesh", oursCipher(16, TV_CRYPT_MODE_CNT, TV_CRYPT_KEY_CHANGE_DEFAULT, 8),
         nullptr, gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CNT)},
        {"gost89-cfb-mesh", oursCipher(16, TV_CRYPT_MODE_CFB, TV_CRYPT_KEY_CHANGE_DEFAULT, 8),
         gcryptCipher(GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, kZ, 0),
         gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CFB)},
        // libgcrypt: GOST 28147-89 TC26-Z CTR, the same rounds as Magma; GnuTLS: CTR-ACPKM.
        {"magma-ctr", oursCipher(32, TV_CRYPT_MODE_CTR, TV_CRYPT_KEY_CHANGE_NONE, 4),
         gcryptCipher(GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CTR, kZ, 8),
         gnutlsCipher(GNUTLS_CIPHER_MAGMA_CTR_ACPKM)},
        {"kuznyechik-ctr", oursCipher(48, TV_CRYPT_MODE_CTR, TV_CRYPT_KEY_CHANGE_NONE, 8), nullptr,
         gnutlsCipher(GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM)},
        {"gost89-imit", oursMac(16, TV_CRYPT_MAC_DEFAULT), gcryptImit(),
         gnutlsMac(GNUTLS_MAC_GOST28147_TC26Z_IMIT)},
        {"magma-omac", oursMac(32, TV_CRYPT_MAC_NO_KEY_CHANGE), nullptr,
         gnutlsMac(GNUTLS_MAC_MAGMA_OMAC)},
        {"kuznyechik-omac", oursMac(48, TV_CRYPT_MAC_NO_KEY_CHANGE), nullptr,
         gnutlsMac(GNUTLS_MAC_KUZNYECHIK_OMAC)},
    };
}

// For example, ("magma-ctr", "gnutls", 1024) gives "magma-ctr/gnutls/1024". Registration and the
// table lookup both build names here, so they match RecordingReporter's keys.
std::string runName(const char* algorithm, const char* implementation, size_t size) {
    return std::string(algorithm) + "/" + implementation + "/" + std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
    gcry_check_version(nullptr);
    gnutls_global_init();
    const tv_crypt_callbacks callbacks{systemRng, nullptr, nullptr, nullptr};
    if (tv_crypt_ctx_new(&callbacks, &g_ctx) != TV_CRYPT_OK) {
        return 1;
    }
    const std::vector<Algorithm> all = algorithms();
    for (const Algorithm& a : all) {
        for (const size_t size : kSizes) {
            const std::pair<const char*, Runner> runners[] = {
                {"ours", a.ours}, {"libgcrypt", a.gcrypt}, {"gnutls", a.gnutls}};
            // The lambda captures run and size by value because the runners array ends with this
            // loop pass.
            for (const auto& [who, run] : runners) {
                if (run) {
                    benchmark::RegisterBenchmark(runName(a.name, who, size).c_str(),
                                                 [run, size](benchmark::State& s) { run(s, size); })
                        ->Apply(repeated);
                }
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto& times = reporter.times();
    std::printf(
        "\nTime ratios ours/theirs (below 1.00: tv_crypt is faster; - : the peer lacks it)\n");
    std::printf("%-16s %8s %12s %12s %14s\n", "algorithm", "size", "/libgcrypt", "/gnutls",
                "/faster peer");
    for (const Algorithm& a : all) {
        for (const size_t size : kSizes) {
            const auto ours = times.find(runName(a.name, "ours", size));
            const auto gcrypt = times.find(runName(a.name, "libgcrypt", size));
            const auto gnutls = times.find(runName(a.name, "gnutls", size));
            if (ours == times.end()) {
                continue;  // filtered out
            }
            // faster is the smaller of the peer times that exist. For ours 2.0 ms, libgcrypt 4.0
            // and GnuTLS 3.0, the row shows 0.50, 0.67 and 0.67 against the faster peer.
            double faster = 0;
            char g1[16] = "-";
            char g2[16] = "-";
            if (gcrypt != times.end()) {
                std::snprintf(g1, sizeof g1, "%.2f", ours->second / gcrypt->second);
                faster = gcrypt->second;
            }
            if (gnutls != times.end()) {
                std::snprintf(g2, sizeof g2, "%.2f", ours->second / gnutls->second);
                faster = faster == 0 ? gnutls->second : std::min(faster, gnutls->second);
            }
            // With no peer time at all there is nothing to compare, so the row is skipped.
            if (faster == 0) {
                continue;
            }
            std::printf("%-16s %8zu %12s %12s %14.2f\n", a.name, size, g1, g2,
                        ours->second / faster);
        }
    }
    // Freed only after the table, since the benchmarks used the context up to then.
    tv_crypt_ctx_free(g_ctx);
    gnutls_global_deinit();
    benchmark::Shutdown();
    return 0;
}
