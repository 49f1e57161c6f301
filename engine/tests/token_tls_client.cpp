// A small GOST TLS 1.2 client over libssl whose client key is a token key wrapped by tvengine, as
// the host uses it (the openssl command line cannot load such a key). The PIN comes from an
// environment variable, never from the command line.
//
//   token_tls_client pubkey  --module M --pin-env VAR --id HEX --out FILE
//   token_tls_client connect --module M --pin-env VAR --id HEX --port P --ca CA --cert CERT
//
// pubkey writes the key's SubjectPublicKeyInfo (PEM); connect offers suite 0xC102 to 127.0.0.1,
// checks the server's chain and host name "localhost", sends lines of text, reads them back from
// an echo server and prints the suite.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <p11-kit/pkcs11.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tv/openssl_ssl_handles.h"
#include "tv/standard_descriptors.h"
#include "tv_engine.h"

namespace {

using Options = std::map<std::string, std::string>;

// Prints the message and any queued OpenSSL errors, then ends the process with status 1. Callers
// never see it return, so no cleanup after a failure runs.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "token_tls_client: %s\n", message.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// Reads a required option only: a missing name ends the program, so every value returned was given
// on the command line.
std::string option(const Options& options, const std::string& name) {
    const auto it = options.find(name);
    if (it == options.end()) {
        die("--" + name + " is missing");
    }
    return it->second;
}

// The module, one logged-in session on its first initialised token, and the engine as default.
class Token {
public:
    // Loads the module with RTLD_LOCAL so its symbols stay private to this handle, and reaches
    // every PKCS#11 call through the function list it returns.
    Token(const std::string& module, const std::string& pin) {
        m_lib = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_lib == nullptr) {
            die(dlerror());
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_lib, "C_GetFunctionList"));
        if (get == nullptr || get(&m_f) != CKR_OK || m_f->C_Initialize(nullptr) != CKR_OK) {
            die("module does not initialise");
        }
        CK_ULONG count = 0;
        // The first call, with a null buffer, only counts the slots holding a token (CK_TRUE); the
        // second fills the vector. Slot 0 of that list is the one used.
        m_f->C_GetSlotList(CK_TRUE, nullptr, &count);
        std::vector<CK_SLOT_ID> slots(count);
        m_f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (count == 0 || m_f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr,
                                             &m_session) != CKR_OK) {
            die("no session");
        }
        // C_Login takes a mutable buffer, so the PIN goes through a local copy that is wiped once
        // the login succeeds.
        std::string copy = pin;
        if (m_f->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(copy.data()),
                         copy.size()) != CKR_OK) {
            die("login refused");
        }
        OPENSSL_cleanse(copy.data(), copy.size());
    }
    // Finalising the module ends its sessions too, so keys wrapped over this session must be freed
    // before this runs.
    ~Token() {
        m_f->C_Finalize(nullptr);
        dlclose(m_lib);
    }

    CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, const std::string& idHex) {
        std::vector<unsigned char> id;
        // Two hex digits make one id byte, e.g. "a1b2" gives {0xa1, 0xb2}.
        for (size_t i = 0; i + 1 < idHex.size(); i += 2) {
            id.push_back(static_cast<unsigned char>(std::stoul(idHex.substr(i, 2), nullptr, 16)));
        }
        CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG count = 0;
        // The template matches both the object class and CKA_ID. At most one handle is asked for,
        // so count is 0 or 1, and 0 ends the program.
        m_f->C_FindObjectsInit(m_session, templ, 2);
        m_f->C_FindObjects(m_session, &found, 1, &count);
        m_f->C_FindObjectsFinal(m_session);
        if (count != 1) {
            die("no key object with id " + idHex);
        }
        return found;
    }

    // The key pair as the host makes it: wrap the session, wrap the pair, free the session object.
    EVP_PKEY* wrap(const std::string& idHex) {
        // close_on_free 0 leaves the session handle to this Token, whose C_Finalize ends it. A
        // null lock gives the session object its own mutex.
        tv_eng_p11_session* session = tv_eng_p11_session_wrap(m_f, m_session, 0, nullptr);
        EVP_PKEY* key = tv_eng_p11_key_pair_wrap(session, find(CKO_PRIVATE_KEY, idHex),
                                                 find(CKO_PUBLIC_KEY, idHex));
        // The wrapped key holds its own session references, so this one is dropped at once.
        // Private operations still need the logged-in session open while the key lives.
        tv_eng_p11_session_free(session);
        if (key == nullptr) {
            die("the key pair does not wrap");
        }
        return key;
    }

private:
    void* m_lib = nullptr;
    CK_FUNCTION_LIST_PTR m_f = nullptr;
    CK_SESSION_HANDLE m_session = 0;
};

ENGINE* startEngine() {
    // Skips the OpenSSL configuration file, so no configured settings or engines load alongside
    // this one.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (tv_eng_load_engine() != 1) {
        die("engine does not load");
    }
    ENGINE* e = tv_eng_get0_engine();
    if (ENGINE_init(e) != 1 || ENGINE_set_default(e, ENGINE_METHOD_ALL) != 1) {
        die("engine does not start");
    }
    return e;
}

void stopEngine(ENGINE* e) {
    // Undoes the registrations made by ENGINE_set_default, then drops the ENGINE_init reference,
    // then unloads, in the order the engine header asks of a host.
    ENGINE_unregister_pkey_asn1_meths(e);
    ENGINE_unregister_pkey_meths(e);
    ENGINE_unregister_digests(e);
    ENGINE_unregister_ciphers(e);
    if (ENGINE_finish(e) != 1 || tv_eng_unload_engine() != 1) {
        die("engine does not unload");
    }
}

int writePublic(EVP_PKEY* key, const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "w");
    // The file is closed whether or not writing worked. Any failure ends the program, so the
    // return value is always 0.
    const bool ok = f != nullptr && PEM_write_PUBKEY(f, key) == 1;
    if (f != nullptr) {
        std::fclose(f);
    }
    if (!ok) {
        die("cannot write " + path);
    }
    return 0;
}

int connectTo(EVP_PKEY* key, const Options& options) {
    openssl::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // Pins TLS 1.2 and one GOST suite. The private key is set after the certificate, so OpenSSL
    // can check that the token key matches it.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(ctx.get(), "IANA-GOST2012-GOST8912-GOST8912") != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), option(options, "ca").c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_file(ctx.get(), option(options, "cert").c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key) != 1) {
        die("TLS context");
    }
    // With no callback, a server chain that does not verify against the CA file makes SSL_connect
    // fail.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(option(options, "port"))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        die("cannot connect");
    }
    openssl::SslPtr ssl(SSL_new(ctx.get()));
    // SSL_set1_host makes verification require the name localhost in the server certificate, and
    // the SNI extension sends the same name.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_set1_host(ssl.get(), "localhost") != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1) {
        die("handshake failed");
    }
    std::printf("Ciphersuite: %s\n", SSL_get_cipher_name(ssl.get()));

    // Lines of text (the echo server answers text); every byte must come back.
    std::string sent;
    // Each line is 57 random bytes in base64: 76 characters plus the NUL fit line[80]. With the
    // newline, 400 lines make 30800 bytes.
    for (int i = 0; i < 400; ++i) {
        unsigned char raw[57];
        RAND_bytes(raw, sizeof raw);
        char line[80];
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line), raw, sizeof raw);
        sent += std::string(line) + "\n";
    }
    // A blocking SSL_write without partial-write mode returns only once every byte is sent, so any
    // shorter result is a failure.
    if (SSL_write(ssl.get(), sent.data(), static_cast<int>(sent.size())) !=
        static_cast<int>(sent.size())) {
        die("write failed");
    }
    std::string received;
    char buffer[16384];
    // The echo may come back split in any way, so reads continue until as many bytes as were sent
    // have arrived. One read yields at most one record, at most 16384 bytes.
    while (received.size() < sent.size()) {
        const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
        if (n <= 0) {
            die("read failed after " + std::to_string(received.size()) + " bytes");
        }
        received.append(buffer, static_cast<size_t>(n));
    }
    if (received != sent) {
        die("echoed data differ");
    }
    // One SSL_shutdown sends close_notify without waiting for the server's reply. The SSL and
    // context handles are freed as they leave scope.
    SSL_shutdown(ssl.get());
    close(fd);
    std::printf("echoed %zu bytes\n", received.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    if (argc < 2) {
        die("usage: token_tls_client pubkey|connect --option value ...");
    }
    const std::string command = argv[1];
    Options options;
    // Arguments are read in --name value pairs. A repeated name keeps its last value, and a final
    // name without a value is not read.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strncmp(argv[i], "--", 2) != 0) {
            die(std::string("unexpected ") + argv[i]);
        }
        options[argv[i] + 2] = argv[i + 1];
    }
    // The option names an environment variable, and that variable's value is the PIN.
    const char* pin = std::getenv(option(options, "pin-env").c_str());
    if (pin == nullptr) {
        die("the PIN variable is not set");
    }
    ENGINE* engine = startEngine();
    int rc = 1;
    {
        Token token(option(options, "module"), pin);
        EVP_PKEY* key = token.wrap(option(options, "id"));
        if (command == "pubkey") {
            rc = writePublic(key, option(options, "out"));
        } else if (command == "connect") {
            rc = connectTo(key, options);
        } else {
            die("unknown command " + command);
        }
        EVP_PKEY_free(key);
    }
    stopEngine(engine);
    return rc;
}
