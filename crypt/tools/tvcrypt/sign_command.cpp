// tvcrypt genkey / sign / verify: GOST R 34.10-2012 (256-bit, TC26 set A) key pairs in small text
// files, and signatures over the GOST R 34.11-2012 256-bit digest of a file. Numbers are hex of
// the library's little-endian byte strings; the private key file is created 0600 and never
// overwritten.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "tool_support.h"
#include "tv_crypt.h"

namespace {

using tvcrypt::ContextPtr;
using tvcrypt::systemRandom;

using Bytes = std::vector<uint8_t>;

constexpr int kParamset = TV_CRYPT_CURVE_TC26_256_A;

struct KeyDeleter {
    void operator()(tv_crypt_ec_key* key) const { tv_crypt_ec_key_free(key); }
};
using KeyPtr = std::unique_ptr<tv_crypt_ec_key, KeyDeleter>;

struct Failure {
    std::string message;
};

void check(int rc, const char* what) {
    if (rc != TV_CRYPT_OK) {
        throw Failure{std::string(what) + " failed (code " + std::to_string(rc) + ")"};
    }
}

ContextPtr makeContext() {
    const tv_crypt_callbacks callbacks{systemRandom, nullptr, nullptr, nullptr};
    tv_crypt_ctx* raw = nullptr;
    check(tv_crypt_ctx_new(&callbacks, &raw), "creating the tv_crypt context");
    return ContextPtr(raw);
}

KeyPtr makeKey(tv_crypt_ctx* ctx, int paramset) {
    tv_crypt_ec_key* raw = nullptr;
    check(tv_crypt_ec_key_new(ctx, TV_CRYPT_EC_KIND_GOST, paramset, &raw), "creating the key");
    return KeyPtr(raw);
}

// Hex of bytes into a text of the caller's kind (a wiping one for private keys).
template <typename Text = std::string, typename Source>
Text toHex(const Source& b) {
    static const char* digits = "0123456789abcdef";
    Text s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

template <typename Out = Bytes, typename Text>
Out fromHex(const Text& hex, const std::string& what) {
    if (hex.size() % 2 != 0) {
        throw Failure{what + ": bad hex"};
    }
    Out out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const auto nibble = [&](char ch) {
            if (ch >= '0' && ch <= '9') {
                return ch - '0';
            }
            if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
                return (ch | 0x20) - 'a' + 10;
            }
            throw Failure{what + ": bad hex"};
        };
        out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// A key file: "paramset <id>" and one "<field> <hex>" line. The field's bytes come back in a
// wiping container (they are the private key in a private key file).
tv::SecureBytes readKeyFile(const std::string& path, const std::string& field, int* paramset) {
    std::ifstream in(path);
    if (!in) {
        throw Failure{path + ": " + std::strerror(errno)};
    }
    std::string name;
    tv::SecureString value;
    tv::SecureBytes result;
    bool haveSet = false;
    while (in >> name >> value) {
        if (name == "paramset") {
            *paramset = std::atoi(value.c_str());
            haveSet = true;
        } else if (name == field) {
            result = fromHex<tv::SecureBytes>(value, path);
        }
    }
    if (!haveSet || result.empty()) {
        throw Failure{path + ": not a " + field + " key file"};
    }
    return result;
}

void writeFile(const std::string& path, std::string_view text, mode_t mode, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) {
        throw Failure{path + ": " + std::strerror(errno)};
    }
    const ssize_t written = ::write(fd, text.data(), text.size());
    const bool ok = written == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) {
        throw Failure{path + ": write failed"};
    }
}

// GOST R 34.11-2012 256-bit digest of a file ("-": standard input).
Bytes digestFile(tv_crypt_ctx* ctx, const std::string& path) {
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw Failure{path + ": " + std::strerror(errno)};
    }
    tv_crypt_hash* raw = nullptr;
    int rc = tv_crypt_hash_new(ctx, TV_CRYPT_HASH_STREEBOG_256, &raw);
    std::unique_ptr<tv_crypt_hash, void (*)(tv_crypt_hash*)> hash(raw, tv_crypt_hash_free);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_hash_init(hash.get());
    }
    Bytes buffer(1 << 16);
    size_t got = 0;
    while (rc == TV_CRYPT_OK && (got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        tv_crypt_hash_update(hash.get(), buffer.data(), got);
    }
    const bool readError = std::ferror(file) != 0;
    if (file != stdin) {
        std::fclose(file);
    }
    if (readError) {
        throw Failure{path + ": read failed"};
    }
    Bytes digest(32);
    size_t len = digest.size();
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_hash_final(hash.get(), digest.data(), &len);
    }
    check(rc, "hashing");
    return digest;
}

int guarded(const char* command, const std::vector<std::string>& args, size_t count,
            const char* usage, int (*body)(const std::vector<std::string>&)) {
    if (args.size() != count) {
        std::fprintf(stderr, "usage: tvcrypt %s %s\n", command, usage);
        return 2;
    }
    try {
        return body(args);
    } catch (const Failure& f) {
        std::fprintf(stderr, "tvcrypt %s: %s\n", command, f.message.c_str());
        return 1;
    }
}

int genkey(const std::vector<std::string>& args) {
    const ContextPtr ctx = makeContext();
    const KeyPtr key = makeKey(ctx.get(), kParamset);
    check(tv_crypt_ec_key_generate(key.get()), "generating the key");
    tv::SecureBytes d(tv_crypt_paramset_size(kParamset));
    Bytes pub(2 * d.size());
    size_t len = d.size();
    check(tv_crypt_ec_key_get_private(key.get(), d.data(), &len), "reading the private key");
    len = pub.size();
    check(tv_crypt_ec_key_get_public(key.get(), pub.data(), &len), "computing the public key");
    const std::string set = "paramset " + std::to_string(kParamset) + "\n";
    tv::SecureString privateText(set);
    privateText += "private ";
    privateText += toHex<tv::SecureString>(d);
    privateText += "\n";
    writeFile(args[0], privateText, 0600, true);
    writeFile(args[1], set + "public " + toHex(pub) + "\n", 0644, false);
    std::printf("GOST R 34.10-2012 256-bit key pair (TC26 set A): private %s, public %s\n",
                args[0].c_str(), args[1].c_str());
    return 0;
}

int sign(const std::vector<std::string>& args) {
    const ContextPtr ctx = makeContext();
    int paramset = 0;
    const tv::SecureBytes d = readKeyFile(args[0], "private", &paramset);
    const KeyPtr key = makeKey(ctx.get(), paramset);
    check(tv_crypt_ec_key_set(key.get(), nullptr, 0, d.data(), d.size(), 1),
          "loading the private key");
    const Bytes digest = digestFile(ctx.get(), args[1]);
    Bytes sig(2 * tv_crypt_paramset_size(paramset));
    size_t len = sig.size();
    check(tv_crypt_ec_sign(key.get(), digest.data(), digest.size(), sig.data(), &len), "signing");
    const std::string text = toHex(sig) + "\n";
    if (args[2] == "-") {
        std::fputs(text.c_str(), stdout);
    } else {
        writeFile(args[2], text, 0644, false);
    }
    return 0;
}

int verify(const std::vector<std::string>& args) {
    const ContextPtr ctx = makeContext();
    int paramset = 0;
    const tv::SecureBytes pub = readKeyFile(args[0], "public", &paramset);
    const KeyPtr key = makeKey(ctx.get(), paramset);
    check(tv_crypt_ec_key_set(key.get(), pub.data(), pub.size(), nullptr, 0, 1),
          "loading the public key");
    const Bytes digest = digestFile(ctx.get(), args[1]);
    std::ifstream in(args[2]);
    std::string hex;
    if (!(in >> hex)) {
        throw Failure{args[2] + ": no signature"};
    }
    const Bytes sig = fromHex(hex, args[2]);
    const int rc =
        tv_crypt_ec_verify(key.get(), digest.data(), digest.size(), sig.data(), sig.size());
    if (rc == TV_CRYPT_OK) {
        std::printf("Signature OK\n");
        return 0;
    }
    std::printf("Signature invalid (code %d)\n", rc);
    return 1;
}

const tvcrypt::CommandRegistrar kGenkey("genkey", "PRIVATE-FILE PUBLIC-FILE",
                                        [](const std::vector<std::string>& a) {
                                            return guarded("genkey", a, 2,
                                                           "PRIVATE-FILE PUBLIC-FILE", genkey);
                                        });
const tvcrypt::CommandRegistrar kSign("sign", "PRIVATE-FILE FILE SIGNATURE-FILE|-",
                                      [](const std::vector<std::string>& a) {
                                          return guarded("sign", a, 3,
                                                         "PRIVATE-FILE FILE SIGNATURE-FILE|-",
                                                         sign);
                                      });
const tvcrypt::CommandRegistrar kVerify("verify", "PUBLIC-FILE FILE SIGNATURE-FILE",
                                        [](const std::vector<std::string>& a) {
                                            return guarded("verify", a, 3,
                                                           "PUBLIC-FILE FILE SIGNATURE-FILE",
                                                           verify);
                                        });

}  // namespace
