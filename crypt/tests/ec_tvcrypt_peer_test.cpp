// The tvcrypt demo's key pair and file signature, checked by libgcrypt: Streebog-256 of the file,
// taken as a little-endian number, verified under the public key on GOST2012-256-A.
#include <gcrypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ec_test_util.h"
#include "support/test-folder.h"

using namespace ectest;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hex value of a "<field> <hex>" line of a key file, or the first word of a signature file.
Bytes field(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string key, value;
    // An empty name selects the signature-file form, where the hex signature is simply the first
    // whitespace-separated word of the text.
    if (name.empty()) {
        in >> value;
        return fromHex(value);
    }
    // Words are read in pairs, so the key file is expected to alternate field names and hex
    // values; the first pair whose name matches wins.
    while (in >> key >> value) {
        if (key == name) {
            return fromHex(value);
        }
    }
    // An absent field gives empty bytes, which the caller's 64-byte size assertions then reject.
    return {};
}

// This returns std::system's raw status, so callers compare it only with zero, meaning the tool
// succeeded, or with non-zero, meaning it failed.
int run(const std::string& command) {
    return std::system(command.c_str());
}

bool gcryptVerifies(const Bytes& pub, const std::string& data, const Bytes& sig) {
    // 32 bytes is the coordinate and signature-half size on GOST2012-256-A. Both pub and sig must
    // be 64 bytes, which the test asserts before calling.
    const size_t n = 32;
    Bytes digest(32);
    gcry_md_hash_buffer(GCRY_MD_STRIBOG256, digest.data(), data.data(), data.size());
    // The tool takes the Streebog-256 digest as a little-endian number, while libgcrypt reads the
    // value big-endian, so the bytes are reversed.
    const Bytes value = reversed(digest);
    // This builds an uncompressed point, 0x04 then X then Y, each 32-byte coordinate reversed from
    // the tool's little-endian order.
    const Bytes q = concat(Bytes(1, 4), concat(reversed(Bytes(pub.begin(), pub.begin() + n)),
                                               reversed(Bytes(pub.begin() + n, pub.end()))));
    // The first signature half is r and the second is s, both little-endian in the file and
    // reversed for libgcrypt.
    const Bytes r = reversed(Bytes(sig.begin(), sig.begin() + n));
    const Bytes s = reversed(Bytes(sig.begin() + n, sig.end()));
    gcry_sexp_t key = nullptr, hash = nullptr, signature = nullptr;
    gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve GOST2012-256-A) (q %b)))",
                    static_cast<int>(q.size()), q.data());
    gcry_sexp_build(&hash, nullptr, "(data (flags gost) (value %b))",
                    static_cast<int>(value.size()), value.data());
    gcry_sexp_build(&signature, nullptr, "(sig-val (gost (r %b) (s %b)))",
                    static_cast<int>(r.size()), r.data(), static_cast<int>(s.size()), s.data());
    // gcry_pk_verify returns 0 only when the signature verifies.
    const bool ok = gcry_pk_verify(signature, hash, key) == 0;
    gcry_sexp_release(key);
    gcry_sexp_release(hash);
    gcry_sexp_release(signature);
    return ok;
}

}  // namespace

TEST(TvcryptSignPeerTest, DemoSignatureVerifiesWithLibgcrypt) {
    // libgcrypt must be initialised by gcry_check_version before any other call.
    gcry_check_version(nullptr);
    const std::string dir = testing_support::makeTestFolder("tvcrypt-sign");
    const std::string tool = TVCRYPT_PATH;
    const std::string priv = dir + "/key.priv", pub = dir + "/key.pub", doc = dir + "/doc.txt";
    const std::string sig = dir + "/doc.sig";
    {
        std::ofstream out(doc, std::ios::binary);
        out << "The quick brown fox jumps over the lazy dog\n";
    }
    ASSERT_EQ(run(tool + " genkey " + priv + " " + pub + " >/dev/null"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(priv.c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the private key file.
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    // An existing private key file is never overwritten.
    EXPECT_NE(run(tool + " genkey " + priv + " " + dir + "/other.pub 2>/dev/null"), 0);

    ASSERT_EQ(run(tool + " sign " + priv + " " + doc + " " + sig), 0);
    EXPECT_EQ(run(tool + " verify " + pub + " " + doc + " " + sig + " >/dev/null"), 0);

    // The public key file carries the point as a "public <hex>" line.
    const Bytes q = field(slurp(pub), "public");
    const Bytes signature = field(slurp(sig), "");
    ASSERT_EQ(q.size(), 64U);
    ASSERT_EQ(signature.size(), 64U);
    const std::string data = slurp(doc);
    EXPECT_TRUE(gcryptVerifies(q, data, signature));

    // A changed file fails in both.
    {
        // Appending a single byte changes the digest, so both verifiers must now reject the
        // signature.
        std::ofstream out(doc, std::ios::binary | std::ios::app);
        out << "!";
    }
    EXPECT_NE(run(tool + " verify " + pub + " " + doc + " " + sig + " >/dev/null"), 0);
    EXPECT_FALSE(gcryptVerifies(q, slurp(doc), signature));
    run("rm -rf " + dir);
}
