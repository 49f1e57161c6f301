// Bulk throughput of one GOST TLS 1.2 connection on suite 0xC102 (GOST 28147-89 counter mode and
// IMIT, VKO key transport): OpenSSL's libssl with tvengine on both ends next to GnuTLS on both
// ends, each pair in this process over a socket pair, a writer thread sending and the benchmark
// thread reading. The certificates come from certtool at start; the ratio is printed at the end.
// usage: tls_bench [google benchmark flags]
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tv/openssl_ssl_handles.h"

namespace {

// Names the one suite both OpenSSL ends may offer; opensslBulk also compares the negotiated name
// against this same string, so the two must stay identical.
constexpr const char* kSuite = "IANA-GOST2012-GOST8912-GOST8912";
// Admits only TLS 1.2 with the GOST 28147 counter-mode cipher, its IMIT MAC and VKO key exchange,
// so GnuTLS has nothing else to negotiate; gnutlsBulk checks the cipher afterwards.
constexpr const char* kGnutlsPriority =
    "NONE:+VERS-TLS1.2:+GOST28147-TC26Z-CNT:+GOST28147-TC26Z-IMIT:+VKO-GOST-12:"
    "+SIGN-GOSTR341012-256:+SIGN-GOSTR341012-512:+GROUP-GC256B:+GROUP-GC512A:+COMP-NULL:+CTYPE-"
    "X509";
// One write or read moves at most this much; with kPerIteration that is 8 MiB / 16 KiB = 512
// writes per timed iteration.
constexpr size_t kChunk = 16 * 1024;
constexpr size_t kPerIteration = 8 * 1024 * 1024;

// Set in main before any benchmark runs; pkiFile and so both context builders depend on it.
std::string g_pki;  // folder of the certtool PKI

// Two connected stream sockets, closed on scope exit.
struct SocketPair {
    // fd[0] serves as the server end and fd[1] as the client end; both stay -1 when socketpair
    // fails, so callers only test fd[0].
    int fd[2] = {-1, -1};
    SocketPair() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
            fd[0] = fd[1] = -1;
        }
    }
    ~SocketPair() {
        for (const int f : fd) {
            if (f >= 0) {
                close(f);
            }
        }
    }
};

std::string pkiFile(const char* name) {
    return g_pki + "/" + name;
}

// Reports the oldest queued OpenSSL error and then clears the queue, so a later message does not
// show a stale error; with nothing queued it returns the fixed text.
std::string opensslError() {
    char text[256] = "no OpenSSL error";
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        ERR_error_string_n(code, text, sizeof text);
    }
    ERR_clear_error();
    return text;
}

// Any failed step gives nullptr, which the caller turns into a skipped benchmark. The server side
// loads the certtool GOST key and certificate; the client side trusts ca.crt and requires the
// peer's chain to verify.
openssl::SslCtxPtr opensslContext(bool server) {
    openssl::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (!ctx || SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), kSuite) != 1) {
        return nullptr;
    }
    if (server) {
        if (SSL_CTX_use_certificate_file(ctx.get(), pkiFile("srv-gost12-256.crt").c_str(),
                                         SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), pkiFile("srv-gost12-256.key").c_str(),
                                        SSL_FILETYPE_PEM) != 1) {
            return nullptr;
        }
    } else {
        if (SSL_CTX_load_verify_locations(ctx.get(), pkiFile("ca.crt").c_str(), nullptr) != 1) {
            return nullptr;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// Sends total bytes in chunks; false on a failed write.
template <typename Write>
bool sendAll(Write write, size_t total) {
    // The content is irrelevant, so one filled chunk is sent again and again.
    std::vector<char> chunk(kChunk, 'x');
    for (size_t sent = 0; sent < total;) {
        const size_t n = std::min(kChunk, total - sent);
        // The loop advances by what the call reports, not by n, so a write that takes fewer bytes
        // is continued from the right place; zero or a negative value ends with false.
        const long w = write(chunk.data(), n);
        if (w <= 0) {
            return false;
        }
        sent += size_t(w);
    }
    return true;
}

template <typename Read>
bool receiveAll(Read read, size_t total) {
    // Counts bytes only and discards them; zero (end of stream) or an error returns false before
    // total is reached.
    std::vector<char> buffer(kChunk);
    for (size_t got = 0; got < total;) {
        const long r = read(buffer.data(), buffer.size());
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

void opensslBulk(benchmark::State& state) {
    openssl::SslCtxPtr serverCtx = opensslContext(true);
    openssl::SslCtxPtr clientCtx = opensslContext(false);
    SocketPair sockets;
    if (!serverCtx || !clientCtx || sockets.fd[0] < 0) {
        state.SkipWithError(("OpenSSL set-up: " + opensslError()).c_str());
        return;
    }
    openssl::SslPtr server(SSL_new(serverCtx.get()));
    openssl::SslPtr client(SSL_new(clientCtx.get()));
    SSL_set_fd(server.get(), sockets.fd[0]);
    SSL_set_fd(client.get(), sockets.fd[1]);
    int accepted = 0;
    // Both ends share one process with blocking sockets, so the server handshake must run on
    // another thread or the two sides would wait on each other.
    std::thread acceptor([&] { accepted = SSL_accept(server.get()); });
    const int connected = SSL_connect(client.get());
    if (connected != 1) {
        // If the client gives up, shutting down its socket makes the server's SSL_accept see end
        // of stream and return, so the join below cannot hang.
        shutdown(sockets.fd[1], SHUT_RDWR);
    }
    acceptor.join();
    if (connected != 1 || accepted != 1) {
        state.SkipWithError(("OpenSSL handshake: " + opensslError()).c_str());
        return;
    }
    // Guards the figure: a run on any other suite would be skipped rather than reported.
    if (std::string(SSL_get_cipher_name(client.get())) != kSuite) {
        state.SkipWithError("OpenSSL negotiated another suite");
        return;
    }
    // Each iteration starts a fresh writer thread and moves exactly kPerIteration bytes from
    // server to client, so the timed work includes the server's encryption and the client's
    // decryption.
    for (auto _ : state) {
        bool sent = false;
        std::thread writer([&] {
            sent = sendAll(
                [&](const char* p, size_t n) { return long(SSL_write(server.get(), p, int(n))); },
                kPerIteration);
        });
        const bool received =
            receiveAll([&](char* p, size_t n) { return long(SSL_read(client.get(), p, int(n))); },
                       kPerIteration);
        writer.join();
        if (!sent || !received) {
            state.SkipWithError(("OpenSSL transfer: " + opensslError()).c_str());
            return;
        }
    }
    // Lets the framework report bytes_per_second; for example 10 iterations count 10 × 8,388,608 =
    // 83,886,080 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

// Owns one GnuTLS session and its credentials; the destructor frees the session before the
// credentials it uses, and frees whatever a partly failed open allocated.
struct GnutlsSession {
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ~GnutlsSession() {
        if (session != nullptr) {
            gnutls_deinit(session);
        }
        if (credentials != nullptr) {
            gnutls_certificate_free_credentials(credentials);
        }
    }
    bool open(bool server, int fd) {
        if (gnutls_certificate_allocate_credentials(&credentials) < 0 ||
            gnutls_init(&session, server ? GNUTLS_SERVER : GNUTLS_CLIENT) < 0 ||
            gnutls_priority_set_direct(session, kGnutlsPriority, nullptr) < 0) {
            return false;
        }
        if (server) {
            if (gnutls_certificate_set_x509_key_file(
                    credentials, pkiFile("srv-gost12-256.crt").c_str(),
                    pkiFile("srv-gost12-256.key").c_str(), GNUTLS_X509_FMT_PEM) < 0) {
                return false;
            }
        } else if (gnutls_certificate_set_x509_trust_file(credentials, pkiFile("ca.crt").c_str(),
                                                          GNUTLS_X509_FMT_PEM) < 0) {
            return false;
        }
        if (gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
            return false;
        }
        // GnuTLS then reads and writes the socket itself, so no push or pull callbacks are needed.
        gnutls_transport_set_int(session, fd);
        return true;
    }
};

// Repeats the handshake while GnuTLS reports a non-fatal code, and returns either success or the
// first fatal code.
int gnutlsHandshake(gnutls_session_t session) {
    int r = 0;
    do {
        r = gnutls_handshake(session);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    return r;
}

void gnutlsBulk(benchmark::State& state) {
    SocketPair sockets;
    GnutlsSession server;
    GnutlsSession client;
    if (sockets.fd[0] < 0 || !server.open(true, sockets.fd[0]) ||
        !client.open(false, sockets.fd[1])) {
        state.SkipWithError("GnuTLS set-up failed");
        return;
    }
    int accepted = 0;
    // Same arrangement as the OpenSSL pair: server handshake on a thread, client here, and a
    // shutdown on client failure so the join returns.
    std::thread acceptor([&] { accepted = gnutlsHandshake(server.session); });
    const int connected = gnutlsHandshake(client.session);
    if (connected < 0) {
        shutdown(sockets.fd[1], SHUT_RDWR);
    }
    acceptor.join();
    if (connected < 0 || accepted < 0) {
        // Shows the client's code when it failed, otherwise the server's.
        state.SkipWithError((std::string("GnuTLS handshake: ") +
                             gnutls_strerror(connected < 0 ? connected : accepted))
                                .c_str());
        return;
    }
    // Confirms the counter-mode GOST cipher was chosen, as the OpenSSL side confirms the suite
    // name.
    if (gnutls_cipher_get(client.session) != GNUTLS_CIPHER_GOST28147_TC26Z_CNT) {
        state.SkipWithError("GnuTLS negotiated another cipher");
        return;
    }
    for (auto _ : state) {
        bool sent = false;
        std::thread writer([&] {
            sent = sendAll([&](const char* p,
                               size_t n) { return long(gnutls_record_send(server.session, p, n)); },
                           kPerIteration);
        });
        const bool received = receiveAll(
            [&](char* p, size_t n) { return long(gnutls_record_recv(client.session, p, n)); },
            kPerIteration);
        writer.join();
        if (!sent || !received) {
            state.SkipWithError("GnuTLS transfer failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPerIteration));
}

// Console output plus each run's bytes per second, for the ratio (the last plain run, or the mean
// of repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    // Keys each rate by the benchmark name without the "/real_time" suffix that UseRealTime adds,
    // e.g. "tls-bulk/gnutls/real_time_mean" becomes "tls-bulk/gnutls"; a later run overwrites an
    // earlier one under the same key.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("bytes_per_second");
            // With repetitions only the mean counts.
            const bool wanted = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
            if (wanted && !run.error_occurred && found != run.counters.end()) {
                std::string name = run.benchmark_name();
                name = name.substr(0, name.find("/real_time"));
                rates[name] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Loads tvengine as the default for all its algorithms through an OpenSSL configuration, as
// openssl -engine does, before any SSL_CTX exists (libssl decides on the GOST suites then).
bool loadEngine(const std::string& folder) {
    // The configuration names the engine's library by the build-time path, and ALL makes it the
    // default for every algorithm it provides.
    const std::string conf = folder + "/openssl.cnf";
    std::ofstream(conf) << "openssl_conf = conf\n[conf]\nengines = engines\n[engines]\n"
                           "tvengine = tvengine\n[tvengine]\ndynamic_path = " TV_ENGINE_PATH
                           "\n"
                           "default_algorithms = ALL\n";
    OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
    if (settings == nullptr || OPENSSL_INIT_set_config_filename(settings, conf.c_str()) != 1) {
        OPENSSL_INIT_free(settings);
        return false;
    }
    const int loaded = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
    OPENSSL_INIT_free(settings);
    // Loading can succeed without the engine taking part, so success also requires that a GOST
    // digest and the counter-mode cipher can be found by name.
    return loaded == 1 && EVP_get_digestbyname("md_gost12_256") != nullptr &&
           EVP_get_cipherbyname("gost89-cnt-12") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp fills in the Xs in place; the folder holds openssl.cnf and the pki subfolder and is
    // removed on both the failure and the normal exit.
    char folder[] = "/tmp/tls_bench.XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_pki = std::string(folder) + "/pki";
    const std::string make = std::string("sh '") + TV_TLS_PKI_SCRIPT + "' '" + g_pki + "'";
    // The engine is loaded only after the PKI script has exited with status 0; if the script
    // failed, opensslError prints its fixed text.
    const bool ready = std::system(make.c_str()) == 0 && loadEngine(folder);
    if (!ready) {
        std::fprintf(stderr, "set-up failed (certtool PKI or engine %s): %s\n", TV_ENGINE_PATH,
                     opensslError().c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    // Initialised before any GnutlsSession exists and released only after all benchmarks have run.
    gnutls_global_init();
    benchmark::RegisterBenchmark("tls-bulk/openssl+tvengine", opensslBulk)->UseRealTime();
    benchmark::RegisterBenchmark("tls-bulk/gnutls", gnutlsBulk)->UseRealTime();
    // Takes the benchmark flags out of argv before the registered runs start.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // A skipped benchmark leaves no entry, so operator[] yields 0 here; the ratio is then printed
    // as 0 rather than dividing by zero.
    const double ours = reporter.rates["tls-bulk/openssl+tvengine"];
    const double gnutls = reporter.rates["tls-bulk/gnutls"];
    // Rates are divided by 10^6, so these MB are decimal megabytes.
    std::printf("\nsuite 0xC102 bulk, MB/s: openssl+tvengine %.1f, gnutls %.1f, ratio %.2f\n",
                ours / 1e6, gnutls / 1e6, gnutls > 0 ? ours / gnutls : 0.0);

    gnutls_global_deinit();
    std::filesystem::remove_all(folder);
    return 0;
}
