// Both engines through EVP beside libgcrypt, nettle and GnuTLS on 16 KiB streaming records: the
// 28147 MAC, 28147 CFB with CryptoPro key meshing, Magma OMAC and Streebog-256/512, plus the 28147
// MAC re-keyed for every 64-byte message. Rounds run every contender of a row back to back; each
// row prints the median throughput per contender and the median per-round ratio of ours to the
// fastest peer. A plain program (no timing framework), so it can run under `perf stat`.
//
//   gost_peer_bench [rounds] [MiB per contender and round] [row filter] [one contender]
#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/streebog.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr size_t kRecord = 16384;
constexpr size_t kMessage = 64;
// tvgost's gost-mac-12 re-keyed for every 64-byte message with the code before key set-up was
// made cheap (commit 1c163e1): median of three runs of this program's re-key row on this machine,
// `taskset -c 5 gost_peer_bench 7 8 "new key"` with TV_BENCH_TVGOST naming that build. Set
// TV_BENCH_TVGOST_BEFORE to such a build to measure it in the same run instead (a build that
// refuses a copy of itself beside the loaded one cannot serve: name it in TV_BENCH_TVGOST).
constexpr double kBeforeRekeyMBps = 16.8;

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
// Set-key controls of the two engines' MAC digests.
constexpr int kTvgostSetKey = EVP_MD_CTRL_ALG_CTRL + 4;
// The two engines take the MAC key under different control numbers, so every evpMac and
// evpRekeyMac call pairs an engine with its own constant.
constexpr int kTvengineSetKey = EVP_MD_CTRL_ALG_CTRL;

// Loaded in main before rows() is called. The lambdas built there capture these pointers by value,
// so they must already hold the loaded engines.
ENGINE* g_tvgost = nullptr;
ENGINE* g_tvengine = nullptr;
// Stays null unless TV_BENCH_TVGOST_BEFORE is set. rows() and the clean-up at the end check it
// before use.
ENGINE* g_before = nullptr;  // an older tvgost build, when given

// Goes through OpenSSL's dynamic engine: SO_PATH names the shared library, LOAD binds it and
// ENGINE_init makes it usable. Any failing step ends the program with status 1, so callers never
// receive null.
ENGINE* loadEngine(const char* path) {
    ENGINE* e = ENGINE_by_id("dynamic");
    if (e == nullptr || ENGINE_ctrl_cmd_string(e, "SO_PATH", path, 0) != 1 ||
        ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) != 1 || ENGINE_init(e) != 1) {
        std::fprintf(stderr, "cannot load %s\n", path);
        std::exit(1);
    }
    return e;
}

// A contender processes `bytes` of data (whole records) once per call.
using Run = std::function<void(std::vector<uint8_t>&, size_t bytes)>;

// kOurs contenders get the ratio column. Only kPeer speeds compete for fastest peer. kBefore marks
// the older tvgost build, used only for the now/before line of the re-key row.
enum Role { kOurs, kPeer, kBefore };

struct Contender {
    std::string name;
    Role role;
    Run run;
};

// The name is what the row filter matches. A name containing "new key" marks the re-key row in
// main.
struct Row {
    std::string name;
    std::vector<Contender> contenders;
};

// Exits with status 1 on the first failure, so no contender runs on a half-set-up context. Only
// set-up steps go through it; updates and finals do not.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::exit(1);
    }
}

// ---- ours through EVP ----

Run evpMac(ENGINE* e, int nid, int setKey) {
    // The key is set by a control after init. The same buffer is MACed bytes / kRecord times.
    // Folding the first tag byte into data[0] makes each run's result change the input of the
    // next.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        check(EVP_DigestInit_ex(ctx, ENGINE_get_digest(e, nid), e) == 1, "mac init");
        check(EVP_MD_CTX_ctrl(ctx, setKey, 32, const_cast<uint8_t*>(kKey)) == 1, "mac key");
        for (size_t done = 0; done < bytes; done += kRecord) {
            EVP_DigestUpdate(ctx, data.data(), kRecord);
        }
        unsigned char tag[16];
        EVP_DigestFinal_ex(ctx, tag, nullptr);
        EVP_MD_CTX_free(ctx);
        data[0] ^= tag[0];
    };
}

Run evpDigest(ENGINE* e, int nid) {
    // Same shape as evpMac without a key. md holds 64 bytes, the Streebog-512 size, so the 256-bit
    // output fits as well.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        check(EVP_DigestInit_ex(ctx, ENGINE_get_digest(e, nid), e) == 1, "digest init");
        for (size_t done = 0; done < bytes; done += kRecord) {
            EVP_DigestUpdate(ctx, data.data(), kRecord);
        }
        unsigned char md[64];
        EVP_DigestFinal_ex(ctx, md, nullptr);
        EVP_MD_CTX_free(ctx);
        data[0] ^= md[0];
    };
}

Run evpCipher(ENGINE* e, int nid) {
    // Encrypts the buffer in place, record after record, on one context, so the cipher state
    // carries across records as in one long stream. The ciphertext becomes the next record's
    // input, and no final call is made.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        check(EVP_EncryptInit_ex(ctx, ENGINE_get_cipher(e, nid), e, kKey, kIv) == 1, "cipher init");
        for (size_t done = 0; done < bytes; done += kRecord) {
            int written = 0;
            EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), int(kRecord));
        }
        EVP_CIPHER_CTX_free(ctx);
    };
}

// A fresh key for every 64-byte message, on one context: set key, update, final.
Run evpRekeyMac(ENGINE* e, int nid, int setKey) {
    // Unlike evpMac, the context is reused for every message, and the timed work includes a key
    // set-up per 64 bytes.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        const EVP_MD* md = ENGINE_get_digest(e, nid);
        uint8_t key[32];
        std::memcpy(key, kKey, 32);
        for (size_t done = 0; done < bytes; done += kMessage) {
            // Message m = done / 64 (done >> 6 is the same) XORs key byte m % 32 with the low byte
            // of m: message 33 flips byte 1 by 33. Changes accumulate, but the XOR is zero when m
            // is a multiple of 256, so message 256 reuses message 255's key.
            key[done / kMessage % 32] ^= uint8_t(done >> 6);
            // After EVP_DigestFinal_ex the context must be initialised again before reuse, so init
            // comes first in each message, then the key control.
            check(EVP_DigestInit_ex(ctx, md, e) == 1, "rekey init");
            check(EVP_MD_CTX_ctrl(ctx, setKey, 32, key) == 1, "rekey key");
            // done % kRecord is a multiple of 64 below 16384, so each 64-byte message lies inside
            // the buffer and messages walk through it 256 per record.
            EVP_DigestUpdate(ctx, data.data() + done % kRecord, kMessage);
            unsigned char tag[16];
            EVP_DigestFinal_ex(ctx, tag, nullptr);
            data[0] ^= tag[0];
        }
        EVP_MD_CTX_free(ctx);
    };
}

// ---- peers ----

Run gcryptMac(int algo, const char* sbox) {
    // Here the S-box name is set after the key, the reverse of gcryptCipher's order.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gcry_mac_hd_t h = nullptr;
        check(gcry_mac_open(&h, algo, 0, nullptr) == 0, "gcry_mac_open");
        gcry_mac_setkey(h, kKey, 32);
        if (sbox != nullptr) {
            gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0);
        }
        for (size_t done = 0; done < bytes; done += kRecord) {
            gcry_mac_write(h, data.data(), kRecord);
        }
        unsigned char tag[16];
        // Passes the tag buffer's capacity; gcry_mac_read writes the tag into it.
        size_t length = sizeof tag;
        gcry_mac_read(h, tag, &length);
        gcry_mac_close(h);
        data[0] ^= tag[0];
    };
}

Run gcryptCipher(int algo, int mode, const char* sbox) {
    // The S-box goes in before the key and the IV. Each record is then encrypted in place on one
    // handle, matching evpCipher's streaming.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gcry_cipher_hd_t h = nullptr;
        check(gcry_cipher_open(&h, algo, mode, 0) == 0, "gcry_cipher_open");
        gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0);
        gcry_cipher_setkey(h, kKey, 32);
        gcry_cipher_setiv(h, kIv, 8);
        for (size_t done = 0; done < bytes; done += kRecord) {
            gcry_cipher_encrypt(h, data.data(), kRecord, nullptr, 0);
        }
        gcry_cipher_close(h);
    };
}

Run gcryptDigest(int algo) {
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gcry_md_hd_t h = nullptr;
        check(gcry_md_open(&h, algo, 0) == 0, "gcry_md_open");
        for (size_t done = 0; done < bytes; done += kRecord) {
            gcry_md_write(h, data.data(), kRecord);
        }
        // gcry_md_read returns a pointer into the handle, so the byte is read before gcry_md_close
        // releases it.
        data[0] ^= gcry_md_read(h, algo)[0];
        gcry_md_close(h);
    };
}

Run gcryptRekeyMac(int algo, const char* sbox) {
    // One handle serves every message, with the same key sequence as evpRekeyMac, so both do the
    // same work.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gcry_mac_hd_t h = nullptr;
        check(gcry_mac_open(&h, algo, 0, nullptr) == 0, "gcry_mac_open");
        gcry_mac_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(sbox), 0);
        uint8_t key[32];
        std::memcpy(key, kKey, 32);
        for (size_t done = 0; done < bytes; done += kMessage) {
            key[done / kMessage % 32] ^= uint8_t(done >> 6);
            gcry_mac_setkey(h, key, 32);
            gcry_mac_write(h, data.data() + done % kRecord, kMessage);
            unsigned char tag[8];
            // Asks for a 4-byte tag; only its first byte is folded into data[0].
            size_t length = 4;
            gcry_mac_read(h, tag, &length);
            // Clears the MAC state so the next setkey and write start a new message.
            gcry_mac_reset(h);
            data[0] ^= tag[0];
        }
        gcry_mac_close(h);
    };
}

Run gnutlsMac(gnutls_mac_algorithm_t algo) {
    // GnuTLS drives its non-HMAC MACs, here the imitovstavka and Magma OMAC, through the
    // gnutls_hmac calls. The key goes in at init, and deinit writes the tag.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gnutls_hmac_hd_t h = nullptr;
        check(gnutls_hmac_init(&h, algo, kKey, 32) == 0, "gnutls_hmac_init");
        for (size_t done = 0; done < bytes; done += kRecord) {
            gnutls_hmac(h, data.data(), kRecord);
        }
        unsigned char tag[16];
        gnutls_hmac_deinit(h, tag);
        data[0] ^= tag[0];
    };
}

Run gnutlsRekeyMac(gnutls_mac_algorithm_t algo) {
    // gnutls_hmac_fast does key set-up, update and final in one call per message. No handle is
    // kept between messages, and the key sequence matches evpRekeyMac.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        uint8_t key[32];
        std::memcpy(key, kKey, 32);
        for (size_t done = 0; done < bytes; done += kMessage) {
            key[done / kMessage % 32] ^= uint8_t(done >> 6);
            unsigned char tag[16];
            gnutls_hmac_fast(algo, key, 32, data.data() + done % kRecord, kMessage, tag);
            data[0] ^= tag[0];
        }
    };
}

Run gnutlsCipher(gnutls_cipher_algorithm_t algo) {
    // Key and IV go in at init; then each record is encrypted in place on one handle, as in the
    // other cipher contenders.
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gnutls_cipher_hd_t h = nullptr;
        gnutls_datum_t key{const_cast<uint8_t*>(kKey), 32};
        gnutls_datum_t iv{const_cast<uint8_t*>(kIv), 8};
        check(gnutls_cipher_init(&h, algo, &key, &iv) == 0, "gnutls_cipher_init");
        for (size_t done = 0; done < bytes; done += kRecord) {
            gnutls_cipher_encrypt(h, data.data(), kRecord);
        }
        gnutls_cipher_deinit(h);
    };
}

Run gnutlsDigest(gnutls_digest_algorithm_t algo) {
    return [=](std::vector<uint8_t>& data, size_t bytes) {
        gnutls_hash_hd_t h = nullptr;
        check(gnutls_hash_init(&h, algo) == 0, "gnutls_hash_init");
        for (size_t done = 0; done < bytes; done += kRecord) {
            gnutls_hash(h, data.data(), kRecord);
        }
        unsigned char md[64];
        gnutls_hash_deinit(h, md);
        data[0] ^= md[0];
    };
}

// nettle's Streebog-256 context is the 512 one and shares its update.
template <typename Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, size_t, const uint8_t*),
          void (*Digest)(Ctx*, size_t, uint8_t*), size_t Size>
Run nettleDigest() {
    // The context lives on the stack for one call. Size, 32 or 64, is the output length requested
    // from Digest, and md holds the larger.
    return [](std::vector<uint8_t>& data, size_t bytes) {
        Ctx ctx;
        Init(&ctx);
        for (size_t done = 0; done < bytes; done += kRecord) {
            Update(&ctx, kRecord, data.data());
        }
        uint8_t md[64];
        Digest(&ctx, Size, md);
        data[0] ^= md[0];
    };
}

// Builds the whole table on each call, capturing the engine pointers as they are now. tc26z and
// cpa are passed to libgcrypt as S-box names: tc26z for both MAC rows and Magma, cpa for the CFB
// row.
std::vector<Row> rows() {
    const char* tc26z = "1.2.643.7.1.2.5.1.1";
    const char* cpa = "1.2.643.2.2.31.1";
    std::vector<Row> out;
    out.push_back({"28147 MAC (imitovstavka)",
                   {{"tvgost", kOurs, evpMac(g_tvgost, NID_gost_mac_12, kTvgostSetKey)},
                    {"tvengine", kOurs, evpMac(g_tvengine, NID_gost_mac_12, kTvengineSetKey)},
                    {"libgcrypt", kPeer, gcryptMac(GCRY_MAC_GOST28147_IMIT, tc26z)},
                    {"GnuTLS", kPeer, gnutlsMac(GNUTLS_MAC_GOST28147_TC26Z_IMIT)}}});
    out.push_back(
        {"28147 CFB, CryptoPro meshing",
         {{"tvgost", kOurs, evpCipher(g_tvgost, NID_id_Gost28147_89)},
          {"tvengine", kOurs, evpCipher(g_tvengine, NID_id_Gost28147_89)},
          {"libgcrypt", kPeer, gcryptCipher(GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, cpa)},
          {"GnuTLS", kPeer, gnutlsCipher(GNUTLS_CIPHER_GOST28147_CPA_CFB)}}});
    out.push_back({"Magma OMAC",
                   {{"tvengine", kOurs, evpMac(g_tvengine, NID_magma_mac, kTvengineSetKey)},
                    {"libgcrypt", kPeer, gcryptMac(GCRY_MAC_CMAC_GOST28147, tc26z)},
                    {"GnuTLS", kPeer, gnutlsMac(GNUTLS_MAC_MAGMA_OMAC)}}});
    out.push_back({"Streebog-256",
                   {{"tvgost", kOurs, evpDigest(g_tvgost, NID_id_GostR3411_2012_256)},
                    {"tvengine", kOurs, evpDigest(g_tvengine, NID_id_GostR3411_2012_256)},
                    {"libgcrypt", kPeer, gcryptDigest(GCRY_MD_STRIBOG256)},
                    {"nettle", kPeer,
                     nettleDigest<streebog256_ctx, nettle_streebog256_init,
                                  nettle_streebog512_update, nettle_streebog256_digest, 32>()},
                    {"GnuTLS", kPeer, gnutlsDigest(GNUTLS_DIG_STREEBOG_256)}}});
    out.push_back({"Streebog-512",
                   {{"tvgost", kOurs, evpDigest(g_tvgost, NID_id_GostR3411_2012_512)},
                    {"tvengine", kOurs, evpDigest(g_tvengine, NID_id_GostR3411_2012_512)},
                    {"libgcrypt", kPeer, gcryptDigest(GCRY_MD_STRIBOG512)},
                    {"nettle", kPeer,
                     nettleDigest<streebog512_ctx, nettle_streebog512_init,
                                  nettle_streebog512_update, nettle_streebog512_digest, 64>()},
                    {"GnuTLS", kPeer, gnutlsDigest(GNUTLS_DIG_STREEBOG_512)}}});
    // tvgost must stay the first contender here: main divides speeds[0] by the earlier build's
    // speed for the now/before line.
    out.push_back({"28147 MAC, new key per 64-byte message",
                   {{"tvgost", kOurs, evpRekeyMac(g_tvgost, NID_gost_mac_12, kTvgostSetKey)},
                    {"tvengine", kOurs, evpRekeyMac(g_tvengine, NID_gost_mac_12, kTvengineSetKey)},
                    {"libgcrypt", kPeer, gcryptRekeyMac(GCRY_MAC_GOST28147_IMIT, tc26z)},
                    {"GnuTLS", kPeer, gnutlsRekeyMac(GNUTLS_MAC_GOST28147_TC26Z_IMIT)}}});
    // Relies on the re-key row being pushed last, since out.back() is that row.
    if (g_before != nullptr) {
        out.back().contenders.push_back(
            {"tvgost before", kBefore, evpRekeyMac(g_before, NID_gost_mac_12, kTvgostSetKey)});
    }
    return out;
}

// The thread's processor time: on a shared machine, time spent waiting for a processor would
// otherwise count against whoever was running then.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Takes v by value, so sorting leaves the caller's per-round order intact, which main needs for
// pairing rounds afterwards. An even count averages the middle two: {3,1,4,2} gives 2.5. Needs at
// least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    const size_t mib = argc > 2 ? size_t(std::atoi(argv[2])) : 8;
    const std::string filter = argc > 3 ? argv[3] : "";
    const std::string only = argc > 4 ? argv[4] : "";  // one contender, for `perf stat`
    // MiB to bytes: 8 gives 8388608, that is 512 records of 16 KiB.
    const size_t bytes = mib << 20;
    // libgcrypt is initialised and declared finished before any handle is opened in the rows.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    gnutls_global_init();
    // Other builds of the engines (say, before a change) can stand in for the built ones.
    const char* tvgost = std::getenv("TV_BENCH_TVGOST");
    const char* tvengine = std::getenv("TV_BENCH_TVENGINE");
    // The environment path when set, else TVGOST_MODULE.
    g_tvgost = loadEngine(tvgost != nullptr ? tvgost : TVGOST_MODULE);
    g_tvengine = loadEngine(tvengine != nullptr ? tvengine : TVENGINE_MODULE);
    if (const char* before = std::getenv("TV_BENCH_TVGOST_BEFORE")) {
        g_before = loadEngine(before);
    }

    // One 16 KiB buffer of 0x5a serves every contender and row. Runs change it in place, so
    // contents drift between runs while sizes stay fixed.
    std::vector<uint8_t> data(kRecord, 0x5a);
    std::printf(
        "%d rounds, %zu MiB per contender and round, 16 KiB updates (re-key row: 64-byte "
        "messages); MB/s of thread processor time, medians\n\n",
        rounds, mib);
    std::printf("| primitive | contender | MB/s | ours / fastest peer |\n|---|---|---|---|\n");
    for (Row& row : rows()) {
        // Substring match on the row name; an empty filter keeps every row.
        if (!filter.empty() && row.name.find(filter) == std::string::npos) {
            continue;
        }
        const bool rekey = row.name.find("new key") != std::string::npos;
        // The re-key row processes a sixteenth of the bytes: 8 MiB gives 512 KiB, that is 8192
        // messages of 64 bytes.
        const size_t rowBytes = rekey ? bytes / 16 : bytes;
        std::vector<std::vector<double>> speeds(row.contenders.size());
        std::vector<std::vector<double>> ratios(row.contenders.size());
        for (Contender& c : row.contenders) {
            // 64 KiB per contender, 1024 messages in the re-key row. This runs for every
            // contender, even those the fourth argument excludes from timing.
            c.run(data, kRecord * 4);  // warm-up: tables, pages, lazy set-ups
        }
        // All contenders of a row run inside each round, so a slow spell of the machine falls on
        // all of them and the per-round ratio largely cancels it.
        for (int round = 0; round < rounds; ++round) {
            std::vector<double> speed(row.contenders.size());
            for (size_t i = 0; i < row.contenders.size(); ++i) {
                // With a contender named, every other one is skipped and recorded at 1 MB/s. The
                // fastest peer is then at least 1, and with only "tvgost" its ratio equals its own
                // speed.
                if (!only.empty() && row.contenders[i].name != only) {
                    speed[i] = 1;
                    speeds[i].push_back(1);
                    continue;
                }
                const double start = threadSeconds();
                row.contenders[i].run(data, rowBytes);
                // Decimal megabytes per thread processor second: 8 MiB in 0.5 s gives 8388608 /
                // 0.5 / 1e6 ≈ 16.8.
                speed[i] = double(rowBytes) / (threadSeconds() - start) / 1e6;
                speeds[i].push_back(speed[i]);
            }
            // Only kPeer speeds count, so neither our builds nor the earlier build set the bar.
            // Each round uses that round's fastest peer, not the peers' medians.
            double fastestPeer = 0;
            for (size_t i = 0; i < row.contenders.size(); ++i) {
                if (row.contenders[i].role == kPeer) {
                    fastestPeer = std::max(fastestPeer, speed[i]);
                }
            }
            for (size_t i = 0; i < row.contenders.size(); ++i) {
                // Computed for every contender but printed only for kOurs.
                ratios[i].push_back(speed[i] / fastestPeer);
            }
        }
        // Ends as the index of the kBefore contender or, without one, as the contender count,
        // which then means none.
        size_t before = row.contenders.size();
        for (size_t i = 0; i < row.contenders.size(); ++i) {
            before = row.contenders[i].role == kBefore ? i : before;
        }
        for (size_t i = 0; i < row.contenders.size(); ++i) {
            const Contender& c = row.contenders[i];
            if (c.role == kOurs) {
                // Prints the median ratio in bold with the smallest and largest per-round ratio in
                // brackets.
                std::printf("| %s | %s | %.1f | **%.2f** (%.2f–%.2f) |\n", row.name.c_str(),
                            c.name.c_str(), median(speeds[i]), median(ratios[i]),
                            *std::min_element(ratios[i].begin(), ratios[i].end()),
                            *std::max_element(ratios[i].begin(), ratios[i].end()));
            } else {
                std::printf("| %s | %s | %.1f | |\n", row.name.c_str(), c.name.c_str(),
                            median(speeds[i]));
            }
        }
        if (rekey) {
            // Ours against the code before the change: in this run when it was given, else the
            // recorded figure.
            std::vector<double> now;
            // Pairs rounds: speeds[0][r] over the earlier build's speed from the same round, else
            // over the recorded figure. For example, 50.4 MB/s against 16.8 gives 3.00.
            for (size_t r = 0; r < speeds[0].size(); ++r) {
                now.push_back(before < row.contenders.size() ? speeds[0][r] / speeds[before][r]
                                                             : speeds[0][r] / kBeforeRekeyMBps);
            }
            // The recorded figure is printed only when no earlier build ran in this run.
            if (before == row.contenders.size()) {
                std::printf("| %s | tvgost before the change (recorded) | %.1f | |\n",
                            row.name.c_str(), kBeforeRekeyMBps);
            }
            std::printf("| %s | tvgost now / before | | **%.2f** (%.2f–%.2f) |\n", row.name.c_str(),
                        median(now), *std::min_element(now.begin(), now.end()),
                        *std::max_element(now.begin(), now.end()));
        }
    }
    // ENGINE_finish undoes ENGINE_init, and ENGINE_free drops the reference taken by ENGINE_by_id.
    ENGINE_finish(g_tvgost);
    ENGINE_free(g_tvgost);
    ENGINE_finish(g_tvengine);
    ENGINE_free(g_tvengine);
    if (g_before != nullptr) {
        ENGINE_finish(g_before);
        ENGINE_free(g_before);
    }
    return 0;
}
