// Speed of GOST R 34.10 signing, verification and VKO: tv_crypt beside libgcrypt and nettle in
// the same run. Prints operations per second and the ratio ours/peer for each operation.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <gmp.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/gostdsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tv_crypt.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the buffer from one Mersenne Twister seeded with 7, so every run of the program draws the
// same bytes in the same order. The engine is static, so the keys, hashes and nonces drawn by all
// callers come from one continuing sequence. It returns 0 for every call.
int benchRng(uint8_t* buffer, size_t length) {
    static std::mt19937_64 engine(7);
    for (size_t i = 0; i < length; ++i) {
        buffer[i] = static_cast<uint8_t>(engine());
    }
    return 0;
}

// Adapts benchRng to the shape of nettle's random callback (context, length, destination) and
// ignores the context, so nettle's signing nonces come from the same seeded sequence.
void nettleRandom(void*, size_t length, uint8_t* dst) {
    benchRng(dst, length);
}

// Returns the bytes in the opposite order. It turns tv_crypt's coordinates, scalar, hash and
// signature halves, which the mpz_import calls read least significant byte first, into the
// big-endian form that libgcrypt's %b values are built from.
Bytes reversed(const Bytes& b) {
    return Bytes(b.rbegin(), b.rend());
}

// Gives one tv_crypt context for the whole program. The lambda builds it on the first call, with
// benchRng as its only callback, and every key in every fixture is made in it.
tv_crypt_ctx* context() {
    static tv_crypt_ctx* ctx = [] {
        tv_crypt_ctx* c = nullptr;
        const tv_crypt_callbacks callbacks{benchRng, nullptr, nullptr, nullptr};
        tv_crypt_ctx_new(&callbacks, &c);
        return c;
    }();
    return ctx;
}

// One key pair of a curve in every library's form.
struct Fixture {
    // Curve id as listed in kEntries; n is the byte length tv_crypt reports for that id, and it
    // sizes d, hash, each coordinate and each signature half.
    int curve = 0;
    size_t n = 0;
    const char* gcryName = nullptr;
    const ecc_curve* nettleCurve = nullptr;
    tv_crypt_ec_key* ours = nullptr;
    // d is the private scalar (n bytes); pub and peerPub hold x then y (n bytes each); sig holds r
    // in its first n bytes and s in its last n bytes, as the conversions below split it.
    Bytes d, pub, hash, sig, peerPub;
    gcry_sexp_t gcryPriv = nullptr, gcryPub = nullptr, gcryData = nullptr, gcrySig = nullptr;
    gcry_sexp_t gcryPeer = nullptr;  // the peer point as an ECDH "ciphertext"
    // Set only when a nettle curve is given; nettleSig is nettle's own signature of hash and is
    // the one nettleVerify checks.
    ecc_scalar nettlePriv{};
    ecc_point nettlePub{}, nettlePeer{};
    dsa_signature nettleSig{};

    // Does all set-up outside any timed loop. It generates the tv_crypt key, exports it, draws a
    // random hash, signs it and exports a second key's public point. It then rebuilds all of these
    // as libgcrypt S-expressions and, when ncurve is set, as nettle objects.
    Fixture(int id, const char* gname, const ecc_curve* ncurve)
        : curve(id), gcryName(gname), nettleCurve(ncurve) {
        n = tv_crypt_paramset_size(id);
        tv_crypt_ec_key_new(context(), TV_CRYPT_EC_KIND_GOST, id, &ours);
        tv_crypt_ec_key_generate(ours);
        d.resize(n);
        pub.resize(2 * n);
        // The length is in-out: it holds the capacity on entry and the written length on return,
        // so it is set again before each export.
        size_t len = n;
        tv_crypt_ec_key_get_private(ours, d.data(), &len);
        len = 2 * n;
        tv_crypt_ec_key_get_public(ours, pub.data(), &len);
        hash.resize(n);
        benchRng(hash.data(), n);
        sig.resize(2 * n);
        len = sig.size();
        tv_crypt_ec_sign(ours, hash.data(), n, sig.data(), &len);
        // A peer public point: another key's.
        tv_crypt_ec_key* peer = nullptr;
        tv_crypt_ec_key_new(context(), TV_CRYPT_EC_KIND_GOST, id, &peer);
        tv_crypt_ec_key_generate(peer);
        peerPub.resize(2 * n);
        len = peerPub.size();
        tv_crypt_ec_key_get_public(peer, peerPub.data(), &len);
        tv_crypt_ec_key_free(peer);

        const Bytes x = reversed(Bytes(pub.begin(), pub.begin() + n));
        const Bytes y = reversed(Bytes(pub.begin() + n, pub.end()));
        // The brace form makes a vector with one element of value 4, the uncompressed-point
        // prefix, so q becomes 0x04 || x || y in big-endian, 1 + 2n bytes (65 for n = 32).
        Bytes q{4};
        q.insert(q.end(), x.begin(), x.end());
        q.insert(q.end(), y.begin(), y.end());
        const Bytes dBe = reversed(d), hBe = reversed(hash);
        const Bytes rBe = reversed(Bytes(sig.begin(), sig.begin() + n));
        const Bytes sBe = reversed(Bytes(sig.begin() + n, sig.end()));
        Bytes peerQ{4};
        const Bytes px = reversed(Bytes(peerPub.begin(), peerPub.begin() + n));
        const Bytes py = reversed(Bytes(peerPub.begin() + n, peerPub.end()));
        peerQ.insert(peerQ.end(), px.begin(), px.end());
        peerQ.insert(peerQ.end(), py.begin(), py.end());
        // Each %b in the format takes an int length followed by a pointer, hence the int copies of
        // the sizes.
        const int qn = static_cast<int>(q.size()), dn = static_cast<int>(n);
        gcry_sexp_build(&gcryPriv, nullptr, "(private-key (ecc (curve %s) (q %b) (d %b)))", gname,
                        qn, q.data(), dn, dBe.data());
        gcry_sexp_build(&gcryPub, nullptr, "(public-key (ecc (curve %s) (q %b)))", gname, qn,
                        q.data());
        // The gost flag makes libgcrypt treat value as a hash for GOST signing rather than for
        // another ECC scheme.
        gcry_sexp_build(&gcryData, nullptr, "(data (flags gost) (value %b))", dn, hBe.data());
        gcry_sexp_build(&gcrySig, nullptr, "(sig-val (gost (r %b) (s %b)))", dn, rBe.data(), dn,
                        sBe.data());
        // The peer point is wrapped as an ECDH ciphertext, so decrypting it with gcryPriv yields d
        // times the peer point; gcryVko relies on this.
        gcry_sexp_build(&gcryPeer, nullptr, "(enc-val (ecdh (e %b)))", qn, peerQ.data());

        if (ncurve != nullptr) {
            mpz_t z, zx, zy;
            mpz_inits(z, zx, zy, nullptr);
            // Order -1 with one-byte words reads the n bytes least significant first, which
            // matches tv_crypt's byte order without reversing.
            mpz_import(z, n, -1, 1, 0, 0, d.data());
            ecc_scalar_init(&nettlePriv, ncurve);
            ecc_scalar_set(&nettlePriv, z);
            ecc_point_init(&nettlePub, ncurve);
            mpz_import(zx, n, -1, 1, 0, 0, pub.data());
            mpz_import(zy, n, -1, 1, 0, 0, pub.data() + n);
            ecc_point_set(&nettlePub, zx, zy);
            ecc_point_init(&nettlePeer, ncurve);
            mpz_import(zx, n, -1, 1, 0, 0, peerPub.data());
            mpz_import(zy, n, -1, 1, 0, 0, peerPub.data() + n);
            ecc_point_set(&nettlePeer, zx, zy);
            dsa_signature_init(&nettleSig);
            // Signs once with nettle here so that nettleVerify has a nettle-made signature of the
            // same hash.
            gostdsa_sign(&nettlePriv, nullptr, nettleRandom, n, hash.data(), &nettleSig);
            mpz_clears(z, zx, zy, nullptr);
        }
    }
};

// Builds one Fixture per curve id on first request and keeps it in a static map for the rest of
// the run. Each benchmark calls this before its timed loop, so key generation is never timed. Id
// 42 maps to GOST2012-256-A, 43 to GOST2001-CryptoPro-A, and any other id to GOST2012-512-tc26-A.
// Nettle curves are given only to 43 (gc256b) and 74 (gc512a).
Fixture& fixture(int curve) {
    static std::map<int, std::unique_ptr<Fixture>> all;
    auto found = all.find(curve);
    if (found == all.end()) {
        const char* gname = curve == 42   ? "GOST2012-256-A"
                            : curve == 43 ? "GOST2001-CryptoPro-A"
                                          : "GOST2012-512-tc26-A";
        const ecc_curve* ncurve = curve == 43   ? nettle_get_gost_gc256b()
                                  : curve == 74 ? nettle_get_gost_gc512a()
                                                : nullptr;
        found = all.emplace(curve, std::make_unique<Fixture>(curve, gname, ncurve)).first;
    }
    return *found->second;
}

// With kIsRate the counter is divided by the elapsed seconds, so 5000 iterations in 2.5 s report
// 2000 ops/s. RatioReporter finds this counter by its name, "ops/s".
void setRate(benchmark::State& state) {
    state.counters["ops/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void oursSign(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    // The output holds 2n bytes; len is reset on each pass because signing writes the actual
    // length back into it.
    Bytes out(2 * f.n);
    for (auto _ : state) {
        size_t len = out.size();
        benchmark::DoNotOptimize(tv_crypt_ec_sign(f.ours, f.hash.data(), f.n, out.data(), &len));
    }
    setRate(state);
}

void oursVerify(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    for (auto _ : state) {
        // A nonzero return counts as failure; this checks the tv_crypt signature made in the
        // fixture.
        if (tv_crypt_ec_verify(f.ours, f.hash.data(), f.n, f.sig.data(), f.sig.size()) != 0) {
            state.SkipWithError("verify failed");
        }
    }
    setRate(state);
}

void oursVko(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    // The fixed 8-byte UKM is the same one nettleVko uses; the 64-byte output holds the largest
    // result, and len is reset on each pass.
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[64];
    for (auto _ : state) {
        size_t len = sizeof out;
        if (tv_crypt_ec_vko(TV_CRYPT_VKO_STREEBOG_256, f.ours, f.peerPub.data(), f.peerPub.size(),
                            ukm, sizeof ukm, out, &len) != 0) {
            state.SkipWithError("vko failed");
        }
    }
    setRate(state);
}

void gcrySign(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    for (auto _ : state) {
        // A new result S-expression is made and released on each pass, so allocation and freeing
        // are inside the timing.
        gcry_sexp_t sig = nullptr;
        gcry_pk_sign(&sig, f.gcryData, f.gcryPriv);
        gcry_sexp_release(sig);
    }
    setRate(state);
}

void gcryVerify(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    for (auto _ : state) {
        // gcry_pk_verify returns 0, meaning no error, for a good signature.
        if (gcry_pk_verify(f.gcrySig, f.gcryData, f.gcryPub) != 0) {
            state.SkipWithError("verify failed");
        }
    }
    setRate(state);
}

// libgcrypt has no VKO: its ECDH decryption (d * peer) plus the Streebog hash of the point.
void gcryVko(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    uint8_t digest[32];
    for (auto _ : state) {
        gcry_sexp_t shared = nullptr;
        gcry_pk_decrypt(&shared, f.gcryPeer, f.gcryPriv);
        size_t len = 0;
        // Takes the data of element 1 of the decrypted S-expression as the shared point and hashes
        // it with Streebog-256 into the 32-byte digest.
        const char* data = gcry_sexp_nth_data(shared, 1, &len);
        gcry_md_hash_buffer(GCRY_MD_STRIBOG256, digest, data, len);
        gcry_sexp_release(shared);
    }
    setRate(state);
}

void nettleSign(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    // One signature object is reused: it is initialised once before the loop and cleared after it.
    dsa_signature sig;
    dsa_signature_init(&sig);
    for (auto _ : state) {
        gostdsa_sign(&f.nettlePriv, nullptr, nettleRandom, f.n, f.hash.data(), &sig);
    }
    dsa_signature_clear(&sig);
    setRate(state);
}

void nettleVerify(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    for (auto _ : state) {
        // gostdsa_verify returns 1 for a valid signature; it checks nettleSig, not tv_crypt's
        // signature.
        if (gostdsa_verify(&f.nettlePub, f.n, f.hash.data(), &f.nettleSig) != 1) {
            state.SkipWithError("verify failed");
        }
    }
    setRate(state);
}

// nettle's VKO gives the shared point; the Streebog hash of it completes the agreement.
void nettleVko(benchmark::State& state, int curve) {
    Fixture& f = fixture(curve);
    const uint8_t ukm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // 128 bytes hold 2n for n up to 64; only the 2n bytes of the point are hashed.
    uint8_t point[128];
    uint8_t digest[32];
    for (auto _ : state) {
        gostdsa_vko(&f.nettlePriv, &f.nettlePeer, sizeof ukm, ukm, point);
        gcry_md_hash_buffer(GCRY_MD_STRIBOG256, digest, point, 2 * f.n);
    }
    setRate(state);
}

// nettle is true only for ids 43 and 74, the two ids that fixture() gives a nettle curve, so
// nettle benchmarks are registered only where the nettle fields were set.
struct Entry {
    const char* curveName;
    int curve;
    bool nettle;
};
const Entry kEntries[] = {
    {"CryptoPro-A", 43, true}, {"TC26-256-A", 42, false}, {"TC26-512-A", 74, true}};

// Console output plus a record of each run's rate, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Maps each full benchmark name, such as "vko/nettle/TC26-512-A", to its ops/s; a later run of
    // the same name replaces the earlier value.
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("ops/s");
            if (found != run.counters.end()) {
                rates[run.benchmark_name()] = found->second.value;
            }
        }
        // The base class is called after recording, so console output is unchanged.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Initialises libgcrypt with no minimum version and marks initialisation finished before any
    // libgcrypt call.
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    const char* ops[] = {"sign", "verify", "vko"};
    for (const Entry& e : kEntries) {
        const std::string c = e.curveName;
        const int id = e.curve;
        // Names take the form op/implementation/curve; the table below rebuilds the same strings
        // to look up rates, so both must change together.
        benchmark::RegisterBenchmark(("sign/ours/" + c).c_str(), oursSign, id);
        benchmark::RegisterBenchmark(("sign/libgcrypt/" + c).c_str(), gcrySign, id);
        benchmark::RegisterBenchmark(("verify/ours/" + c).c_str(), oursVerify, id);
        benchmark::RegisterBenchmark(("verify/libgcrypt/" + c).c_str(), gcryVerify, id);
        benchmark::RegisterBenchmark(("vko/ours/" + c).c_str(), oursVko, id);
        benchmark::RegisterBenchmark(("vko/libgcrypt/" + c).c_str(), gcryVko, id);
        if (e.nettle) {
            benchmark::RegisterBenchmark(("sign/nettle/" + c).c_str(), nettleSign, id);
            benchmark::RegisterBenchmark(("verify/nettle/" + c).c_str(), nettleVerify, id);
            benchmark::RegisterBenchmark(("vko/nettle/" + c).c_str(), nettleVko, id);
        }
    }
    // Called after registration, so command-line filters apply to every registered benchmark.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-8s %-12s %12s %12s %12s %10s %10s\n", "op", "curve", "ours/s", "libgcrypt/s",
                "nettle/s", "vs gcrypt", "vs nettle");
    // Prints one row per operation and curve, with ours/peer in operations per second, where above
    // 1 means ours is faster: 3000 against 1500 prints 2.00x. A missing libgcrypt rate prints
    // 0.00x and a missing nettle rate prints "-".
    for (const char* op : ops) {
        for (const Entry& e : kEntries) {
            const std::string base = std::string(op) + "/";
            const std::string tail = std::string("/") + e.curveName;
            const auto get = [&](const char* who) {
                const auto found = reporter.rates.find(base + who + tail);
                return found == reporter.rates.end() ? 0.0 : found->second;
            };
            const double ours = get("ours"), gcry = get("libgcrypt"), nettle = get("nettle");
            // A zero rate here means our run was filtered out, so its row is skipped.
            if (ours == 0.0) {
                continue;
            }
            // The nettle ratio goes through to_string and is cut to four characters, so 1.5
            // becomes "1.500000", then "1.50x". The temporary string lives until printf returns.
            std::printf(
                "%-8s %-12s %12.0f %12.0f %12.0f %9.2fx %9s\n", op, e.curveName, ours, gcry, nettle,
                gcry > 0 ? ours / gcry : 0.0,
                nettle > 0 ? (std::to_string(ours / nettle).substr(0, 4) + "x").c_str() : "-");
        }
    }
    return 0;
}
