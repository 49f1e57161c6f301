// The cost of the EVP layer: gost89-cnt-12 and kuznyechik-ctr-acpkm through the engine on 16 KiB
// records beside the same ciphers through tv_crypt directly. "Stream" keeps one key across
// records (gost89-cnt-12 in TLS); "Record" re-keys every record by TLSTREE as GOST TLS 1.2 does
// for kuznyechik-ctr-acpkm. Ends with engine/direct time ratios.
#include <benchmark/benchmark.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/id_maps.h"
#include "tv_crypt.h"
#include "tv_crypt_stream.h"
#include "tv_engine.h"
#include "util/crypt_context.h"

namespace {

// Each iteration encrypts one 16 KiB record.
constexpr size_t kRecord = 16384;
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[8] = {9, 8, 7, 6, 5, 4, 3, 2};

ENGINE* g_engine = nullptr;

// Writes v most significant byte first, so 0x0102 gives 00 00 00 00 00 00 01 02; used for the
// TLSTREE sequence number and the direct IV.
void bigEndian(uint64_t v, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    }
}

// Takes the engine's cipher by NID and sets the key and IV once; each iteration encrypts in place
// and continues the same stream. The written count is ignored.
void EngineStream(benchmark::State& state, int nid) {
    std::vector<uint8_t> data(kRecord, 0x5a);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(g_engine, nid), g_engine, kKey, kIv);
    for (auto _ : state) {
        int written = 0;
        EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), int(kRecord));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * kRecord));
}

void DirectStream(benchmark::State& state, int algorithm, int mode, int keyChange,
                  size_t ivLength) {
    // Uses the engine's own tv_crypt context, so the direct and engine paths run on the same
    // library instance.
    streamTvCrypt(state, tv_eng_get0_crypt(), algorithm, mode, keyChange, kKey, kIv, ivLength,
                  kRecord);
}

// One TLS record each: TLSTREE ctrl (record key and IV), then the record.
void EngineRecord(benchmark::State& state) {
    std::vector<uint8_t> data(kRecord, 0x5a);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(g_engine, NID_kuznyechik_ctr_acpkm), g_engine, kKey,
                       kIv);
    // seq grows by one each record, so each TLSTREE call derives for a new sequence number,
    // starting at 0.
    uint64_t seq = 0;
    for (auto _ : state) {
        uint8_t s[8];
        bigEndian(seq++, s);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_TLSTREE, 0, s);
        EVP_Cipher(ctx, data.data(), data.data(), unsigned(kRecord));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations() * kRecord));
}

void DirectRecord(benchmark::State& state) {
    std::vector<uint8_t> data(kRecord, 0x5a);
    tv_crypt_ctx* crypt = tv_eng_get0_crypt();
    tv_crypt_tlstree* tree = nullptr;
    tv_crypt_tlstree_new(crypt, &tree);
    // The tree is keyed once, outside the loop, with the masks tv_eng_tlstree_masks gives for
    // Kuznyechik.
    tv_crypt_tlstree_set_key(tree, kKey, 32, tv_eng_tlstree_masks(TV_CRYPT_CIPHER_KUZNYECHIK));
    uint64_t seq = 0;
    for (auto _ : state) {
        uint8_t key[32];
        uint8_t iv[8];
        bigEndian(seq, iv);  // the IV arithmetic is not what is measured
        // The sequence number is split into low and high 32-bit halves, so 0x100000002 passes 2
        // and 1.
        tv_crypt_tlstree_derive(tree, uint32_t(seq), uint32_t(seq >> 32), key, 32);
        ++seq;
        tv_crypt_cipher* c = nullptr;
        // A cipher is created, keyed, used and freed for each record, so allocation and key
        // schedule are timed per record, as when the engine re-keys.
        tv_crypt_cipher_new(crypt, TV_CRYPT_CIPHER_KUZNYECHIK, &c);
        tv_crypt_mode_params p{};
        p.mode = TV_CRYPT_MODE_CTR;
        p.key_change = TV_CRYPT_KEY_CHANGE_ACPKM;
        p.iv = iv;
        p.iv_length = 8;
        tv_crypt_cipher_encrypt_init(c, key, 32, &p);
        tv_crypt_cipher_encrypt_inplace(c, data.data(), kRecord);
        tv_crypt_cipher_reset(c);
        tv_crypt_cipher_free(c);
        benchmark::DoNotOptimize(data.data());
    }
    tv_crypt_tlstree_reset(tree);
    tv_crypt_tlstree_free(tree);
    state.SetBytesProcessed(int64_t(state.iterations() * kRecord));
}

// Collects CPU time per iteration of each benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs, or the median when repetitions are asked for.
        for (const Run& r : runs) {
            // For single runs, emplace keeps the first time for a name; a median aggregate, when
            // present, replaces it.
            if (r.run_type == Run::RT_Iteration) {
                m_times.emplace(r.run_name.str(), r.GetAdjustedCPUTime());
            } else if (r.aggregate_name == "median") {
                m_times[r.run_name.str()] = r.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // After the console table, prints engine over direct CPU time for each pair where both were
    // run; 1.10 means the engine path uses 10% more CPU per record.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {
            {"Engine/gost89-cnt-12/stream", "Direct/gost89-cnt-12/stream"},
            {"Engine/kuznyechik-ctr-acpkm/stream", "Direct/kuznyechik-ctr-acpkm/stream"},
            {"Engine/kuznyechik-ctr-acpkm/record", "Direct/kuznyechik-ctr-acpkm/record"}};
        std::printf("\nengine / direct CPU time per 16 KiB record:\n");
        for (const auto& p : pairs) {
            if (m_times.count(p.first) != 0 && m_times.count(p.second) != 0) {
                // p.first + 7 skips the seven characters of "Engine/", so the label reads like
                // "gost89-cnt-12/stream".
                std::printf("  %-36s %.3f\n", p.first + 7, m_times[p.first] / m_times[p.second]);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Exits with 1 before registering anything if the engine cannot be loaded or initialised.
    if (tv_eng_load_engine() != 1) {
        return 1;
    }
    g_engine = tv_eng_get0_engine();
    if (ENGINE_init(g_engine) != 1) {
        return 1;
    }
    benchmark::RegisterBenchmark("Engine/gost89-cnt-12/stream", EngineStream, NID_gost89_cnt_12);
    benchmark::RegisterBenchmark("Direct/gost89-cnt-12/stream", DirectStream,
                                 TV_CRYPT_CIPHER_GOST89_Z, TV_CRYPT_MODE_CNT,
                                 TV_CRYPT_KEY_CHANGE_DEFAULT, size_t(8));
    benchmark::RegisterBenchmark("Engine/kuznyechik-ctr-acpkm/stream", EngineStream,
                                 NID_kuznyechik_ctr_acpkm);
    benchmark::RegisterBenchmark("Direct/kuznyechik-ctr-acpkm/stream", DirectStream,
                                 TV_CRYPT_CIPHER_KUZNYECHIK, TV_CRYPT_MODE_CTR,
                                 TV_CRYPT_KEY_CHANGE_ACPKM, size_t(8));
    benchmark::RegisterBenchmark("Engine/kuznyechik-ctr-acpkm/record", EngineRecord);
    benchmark::RegisterBenchmark("Direct/kuznyechik-ctr-acpkm/record", DirectRecord);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Finishes the engine's initialisation reference before unloading it.
    ENGINE_finish(g_engine);
    tv_eng_unload_engine();
    return 0;
}
