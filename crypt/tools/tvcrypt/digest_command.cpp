// tvcrypt digest FILE|-: the GOST R 34.11-2012 (256, 512) and GOST R 34.11-94 (CryptoPro) digests
// of a file or of standard input, as hexadecimal byte strings in the order rhash prints them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "tool_support.h"
#include "tv_crypt.h"

namespace {

using tvcrypt::ContextDeleter;

struct Digest {
    const char* label;
    int type;
};

const Digest kDigests[] = {
    {"GOST R 34.11-2012 256", TV_CRYPT_HASH_STREEBOG_256},
    {"GOST R 34.11-2012 512", TV_CRYPT_HASH_STREEBOG_512},
    {"GOST R 34.11-94 CryptoPro", TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO},
};

struct HashDeleter {
    void operator()(tv_crypt_hash* hash) const { tv_crypt_hash_free(hash); }
};
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != stdin) {
            std::fclose(file);
        }
    }
};

int fail(const std::string& message) {
    std::fprintf(stderr, "tvcrypt digest: %s\n", message.c_str());
    return 1;
}

int runDigest(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: tvcrypt digest FILE|-\n");
        return 2;
    }
    const std::string& path = args[0];
    std::unique_ptr<std::FILE, FileCloser> file(path == "-" ? stdin
                                                            : std::fopen(path.c_str(), "rb"));
    if (!file) {
        return fail(path + ": " + std::strerror(errno));
    }

    const tv_crypt_callbacks callbacks{};  // hashing needs no randomness
    tv_crypt_ctx* rawCtx = nullptr;
    int rc = tv_crypt_ctx_new(&callbacks, &rawCtx);
    if (rc != TV_CRYPT_OK) {
        return fail("cannot create a tv_crypt context (code " + std::to_string(rc) + ")");
    }
    const std::unique_ptr<tv_crypt_ctx, ContextDeleter> ctx(rawCtx);

    std::vector<std::unique_ptr<tv_crypt_hash, HashDeleter>> hashes;
    for (const Digest& digest : kDigests) {
        tv_crypt_hash* raw = nullptr;
        rc = tv_crypt_hash_new(ctx.get(), digest.type, &raw);
        if (rc == TV_CRYPT_OK) {
            hashes.emplace_back(raw);
            rc = tv_crypt_hash_init(raw);
        }
        if (rc != TV_CRYPT_OK) {
            return fail("cannot start a hash (code " + std::to_string(rc) + ")");
        }
    }

    std::vector<uint8_t> buffer(1 << 16);
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0) {
        for (const auto& hash : hashes) {
            tv_crypt_hash_update(hash.get(), buffer.data(), got);
        }
    }
    if (std::ferror(file.get()) != 0) {
        return fail(path + ": read error");
    }

    for (size_t i = 0; i < hashes.size(); ++i) {
        uint8_t out[64];
        size_t length = sizeof out;
        rc = tv_crypt_hash_final(hashes[i].get(), out, &length);
        if (rc != TV_CRYPT_OK) {
            return fail("cannot finish a hash (code " + std::to_string(rc) + ")");
        }
        std::printf("%s: ", kDigests[i].label);
        for (size_t j = 0; j < length; ++j) {
            std::printf("%02x", out[j]);
        }
        std::printf("\n");
    }
    return 0;
}

const tvcrypt::CommandRegistrar kRegistrar("digest",
                                           "FILE|-  GOST R 34.11-2012 and 34.11-94 digests",
                                           runDigest);

}  // namespace
