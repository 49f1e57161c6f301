// tvcrypt digest FILE|-: the GOST R 34.11-2012 (256, 512) and GOST R 34.11-94 (CryptoPro) digests
// of a file or of standard input, as hexadecimal byte strings in the order rhash prints them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "tool_files.h"
#include "tool_support.h"
#include "tv/hex.h"
#include "tv_crypt.h"

namespace {

using tvcrypt::ContextDeleter;

struct Digest {
    const char* label;
    int type;
};

// Printed in this order. The hashes are created in the same order, so hashes[i] matches
// kDigests[i].
const Digest kDigests[] = {
    {"GOST R 34.11-2012 256", TV_CRYPT_HASH_STREEBOG_256},
    {"GOST R 34.11-2012 512", TV_CRYPT_HASH_STREEBOG_512},
    {"GOST R 34.11-94 CryptoPro", TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO},
};

struct HashDeleter {
    void operator()(tv_crypt_hash* hash) const { tv_crypt_hash_free(hash); }
};

int fail(const std::string& message) {
    std::fprintf(stderr, "tvcrypt digest: %s\n", message.c_str());
    return 1;
}

using Hashes = std::vector<std::unique_ptr<tv_crypt_hash, HashDeleter>>;

// The digests on standard output, as rhash prints them (main checks that they got there).
int print(const Hashes& hashes) {
    for (size_t i = 0; i < hashes.size(); ++i) {
        // 64 bytes fits the largest digest, 512 bits. length goes in as the buffer size and comes
        // back as the digest's length.
        uint8_t out[64];
        size_t length = sizeof out;
        const int rc = tv_crypt_hash_final(hashes[i].get(), out, &length);
        if (rc != TV_CRYPT_OK) {
            // A failure here returns after the digests before it have already been printed.
            return fail("cannot finish a hash: " + tvcrypt::resultText(rc));
        }
        std::printf("%s: %s\n", kDigests[i].label, tv::hex::encode(out, out + length).c_str());
    }
    return 0;
}

int runDigest(const tvcrypt::Arguments& args) {
    try {
        tvcrypt::InputFile file(args.files[0]);
        const tv_crypt_callbacks callbacks{};  // hashing needs no randomness
        tv_crypt_ctx* rawCtx = nullptr;
        int rc = tv_crypt_ctx_new(&callbacks, &rawCtx);
        if (rc != TV_CRYPT_OK) {
            return fail("cannot create a tv_crypt context: " + tvcrypt::resultText(rc));
        }
        const std::unique_ptr<tv_crypt_ctx, ContextDeleter> ctx(rawCtx);

        Hashes hashes;
        for (const Digest& digest : kDigests) {
            tv_crypt_hash* raw = nullptr;
            rc = tv_crypt_hash_new(ctx.get(), digest.type, &raw);
            // The vector owns the hash before init runs, so a failed init still frees it.
            if (rc == TV_CRYPT_OK) {
                hashes.emplace_back(raw);
                rc = tv_crypt_hash_init(raw);
            }
            if (rc != TV_CRYPT_OK) {
                return fail("cannot start a hash: " + tvcrypt::resultText(rc));
            }
        }

        std::vector<uint8_t> buffer(1 << 16);
        // Every chunk is fed to all three hashes, so the input is read only once.
        while (const size_t got = file.read(buffer.data(), buffer.size())) {
            for (const auto& hash : hashes) {
                tv_crypt_hash_update(hash.get(), buffer.data(), got);
            }
        }
        return print(hashes);
    } catch (const tv::files::FileError& e) {
        return fail(e.what());
    }
}

// No value options and one file; main checks the count before runDigest uses files[0].
const tvcrypt::CommandRegistrar kRegistrar(
    "digest", {"FILE|-  GOST R 34.11-2012 and 34.11-94 digests", {}, 1, runDigest});

}  // namespace
