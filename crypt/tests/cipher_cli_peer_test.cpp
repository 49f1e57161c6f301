// tvcrypt encrypt/decrypt against GnuTLS: files that tvcrypt encrypts decrypt with GnuTLS's
// Kuznyechik and Magma CTR(-ACPKM), and files GnuTLS encrypts decrypt with tvcrypt.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "test_support.h"

using namespace tvtest;

namespace {

// A unique directory under /tmp, removed with everything in it when the object is destroyed.
class TempDir {
public:
    TempDir() {
        std::string base = "/tmp/tvcrypt-cli-XXXXXX";
        // mkdtemp replaces the Xs in place, so the string's own writable buffer is passed; a
        // failure throws.
        if (mkdtemp(base.data()) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        m_path = base;
    }
    // Removes the directory through the shell, with the path in single quotes.
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the tvcrypt binary as a child process with the given arguments and returns its exit status.
int runTvcrypt(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = TVCRYPT_PATH;
    argv.push_back(program.data());
    // The arguments are copied so that data() gives the non-const char pointers that execv's argv
    // needs.
    std::vector<std::string> copy = args;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        // If execv fails, the child exits with 127 at once instead of going on in the test's code.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Returns -1 when the child did not exit normally, such as when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One GnuTLS cipher call over the whole buffer, encrypting or decrypting. Failures are recorded
// with EXPECT, so the test goes on with whatever output resulted.
Bytes gnutlsCtr(gnutls_cipher_algorithm_t alg, const Bytes& key, const Bytes& iv, const Bytes& data,
                bool encrypt) {
    gnutls_cipher_hd_t h = nullptr;
    gnutls_datum_t k{const_cast<uint8_t*>(key.data()), unsigned(key.size())};
    gnutls_datum_t v{const_cast<uint8_t*>(iv.data()), unsigned(iv.size())};
    EXPECT_EQ(gnutls_cipher_init(&h, alg, &k, &v), 0);
    Bytes out(data.size());
    EXPECT_EQ(encrypt ? gnutls_cipher_encrypt2(h, data.data(), data.size(), out.data(), out.size())
                      : gnutls_cipher_decrypt2(h, data.data(), data.size(), out.data(), out.size()),
              0);
    gnutls_cipher_deinit(h);
    return out;
}

}  // namespace

TEST(TvcryptCli, FilesCrossWithGnutls) {
    // GnuTLS is set up once for the test and torn down at its end.
    ASSERT_EQ(gnutls_global_init(), 0);
    TempDir dir;
    std::mt19937 rng(1234);
    struct Case {
        const char* cipher;
        gnutls_cipher_algorithm_t peer;
        size_t ivLength;
        size_t length;  // plain CTR matches GnuTLS's CTR-ACPKM within the first section
    };
    // 1021, 200001 and 70003 are not whole blocks, so a partial last block is always exercised.
    // The ACPKM lengths run well past the plain-CTR ones.
    const Case cases[] = {
        {"kuznyechik-ctr", GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, 8, 4096},
        {"magma-ctr", GNUTLS_CIPHER_MAGMA_CTR_ACPKM, 4, 1021},
        {"kuznyechik-ctr-acpkm", GNUTLS_CIPHER_KUZNYECHIK_CTR_ACPKM, 8, 200001},
        {"magma-ctr-acpkm", GNUTLS_CIPHER_MAGMA_CTR_ACPKM, 4, 70003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cipher);
        const Bytes key = randomBytes(32, rng);
        const Bytes iv = randomBytes(c.ivLength, rng);
        const Bytes plain = randomBytes(c.length, rng);
        writeFile(dir.file("plain"), plain);
        // Ours encrypts, GnuTLS decrypts.
        ASSERT_EQ(runTvcrypt({"encrypt", "--cipher", c.cipher, "--key", toHex(key), "--iv",
                              toHex(iv), dir.file("plain"), dir.file("ours.enc")}),
                  0);
        // tvcrypt's output is decrypted by GnuTLS and must give back the original file.
        const Bytes ours = readFile(dir.file("ours.enc"));
        EXPECT_EQ(gnutlsCtr(c.peer, key, iv, ours, false), plain);
        // GnuTLS encrypts, ours decrypts (key from a file this time).
        writeFile(dir.file("peer.enc"), gnutlsCtr(c.peer, key, iv, plain, true));
        // The key file holds the hex key followed by a newline.
        const std::string keyHex = toHex(key) + "\n";
        writeFile(dir.file("key"), Bytes(keyHex.begin(), keyHex.end()));
        ASSERT_EQ(runTvcrypt({"decrypt", "--cipher", c.cipher, "--key-file", dir.file("key"),
                              "--iv", toHex(iv), dir.file("peer.enc"), dir.file("peer.dec")}),
                  0);
        // Decrypting GnuTLS's ciphertext with tvcrypt must give back the original file.
        EXPECT_EQ(readFile(dir.file("peer.dec")), plain);
    }
    gnutls_global_deinit();
}

TEST(TvcryptCli, RefusesBadArguments) {
    TempDir dir;
    writeFile(dir.file("in"), Bytes(10, 1));
    // 64 hex digits are a 32-byte key; substr(2) leaves 62 digits, a 31-byte key.
    const std::string key(64, 'a');
    // An unknown cipher, a key or IV of the wrong length: a wrong command line.
    EXPECT_EQ(runTvcrypt({"encrypt", "--cipher", "aes", "--key", key, "--iv", "0011223344556677",
                          dir.file("in"), dir.file("out")}),
              2);
    EXPECT_EQ(runTvcrypt({"encrypt", "--cipher", "magma-ctr", "--key", key.substr(2), "--iv",
                          "00112233", dir.file("in"), dir.file("out")}),
              2);
    // An 8-byte IV is refused for magma-ctr, which the peer test runs with 4 bytes; a command-line
    // error exits with 2.
    EXPECT_EQ(runTvcrypt({"encrypt", "--cipher", "magma-ctr", "--key", key, "--iv",
                          "0011223344556677", dir.file("in"), dir.file("out")}),
              2);
    // A missing input file exits with 1, unlike the command-line errors that exit with 2.
    EXPECT_EQ(runTvcrypt({"encrypt", "--cipher", "magma-ctr", "--key", key, "--iv", "00112233",
                          dir.file("missing"), dir.file("out")}),
              1);
    // Leaving out the key altogether is also a command-line error.
    EXPECT_EQ(runTvcrypt({"encrypt", "--cipher", "magma-ctr", "--iv", "00112233", dir.file("in"),
                          dir.file("out")}),
              2);
}
