// The system store "ROOT" over a CA folder the size of a distribution's (144 self-signed roots,
// each in its file, beside a note that holds none): a listing as read again after a file of the
// folder changed, a listing of the unchanged folder, and what a page does, the listing and then
// every certificate by its handle. Usage: cert_store_bench [google-benchmark options]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "certificatestore/CertificateHashStore.h"
#include "tv/openssl_handles.h"

namespace fs = std::filesystem;
using CertificateStore::CertificateHashStore;
using CertificateStore::SystemStoreType;

namespace {

constexpr int kRoots = 144;

fs::path g_folder;

// A self-signed P-256 root per file, named as a CA folder names them, written long ago.
void makeFolder() {
    const char* base = std::getenv("TMPDIR");
    g_folder = fs::path(base != nullptr ? base : "/tmp") /
               ("cert-store-bench." + std::to_string(getpid()));
    fs::create_directories(g_folder / "system");
    fs::create_directories(g_folder / "stores");
    const openssl::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    for (int i = 0; i < kRoots; ++i) {
        const openssl::X509Ptr root(X509_new());
        X509_set_version(root.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(root.get()), i + 1);
        X509_NAME* name = X509_get_subject_name(root.get());
        const std::string common = "Bench Root " + std::to_string(i);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1,
                                   0);
        X509_set_issuer_name(root.get(), name);
        X509_gmtime_adj(X509_getm_notBefore(root.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(root.get()), 86400L * 3650);
        X509_set_pubkey(root.get(), key.get());
        X509_sign(root.get(), key.get(), EVP_sha256());
        const std::string path = (g_folder / "system" / (common + ".pem")).string();
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr || PEM_write_X509(file, root.get()) != 1 || std::fclose(file) != 0) {
            std::abort();
        }
    }
    FILE* note = std::fopen((g_folder / "system" / "README").c_str(), "w");
    if (note == nullptr || std::fputs("Certificates of this folder.\n", note) < 0 ||
        std::fclose(note) != 0) {
        std::abort();
    }
    const timespec longAgo[2] = {{978307200, 0}, {978307200, 0}};
    for (const auto& entry : fs::directory_iterator(g_folder / "system")) {
        ::utimensat(AT_FDCWD, entry.path().c_str(), longAgo, 0);
    }
    setenv("TV_CERT_STORE_DIR", (g_folder / "stores").c_str(), 1);
    setenv("TV_SYSTEM_CA_DIR", (g_folder / "system").c_str(), 1);
}

// Every file's change time moves (its mode set again), so each is read as changed.
void changeEveryFile() {
    for (const auto& entry : fs::directory_iterator(g_folder / "system")) {
        ::chmod(entry.path().c_str(), 0644);
    }
}

void readAfterChange(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        usleep(2000);  // past the file system clock's tick, so the change time differs
        changeEveryFile();
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates());
    }
}

void listUnchanged(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates());
    }
}

void listThenGetEach(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<std::string> handles =
            CertificateHashStore(SystemStoreType::fromInt(2)).enumerateCertificates();
        for (const std::string& handle : handles) {
            benchmark::DoNotOptimize(
                CertificateHashStore(SystemStoreType::fromInt(2)).getCertificate(handle));
        }
    }
}

}  // namespace

BENCHMARK(readAfterChange)->Unit(benchmark::kMillisecond);
BENCHMARK(listUnchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(listThenGetEach)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    makeFolder();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_folder);
    return 0;
}
