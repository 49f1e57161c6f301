// tvcrypt genkey / sign / verify: GOST R 34.10-2012 (256-bit, TC26 set A) key pairs in small text
// files, and signatures over the GOST R 34.11-2012 256-bit digest of a file. Numbers are hex of
// the library's little-endian byte strings; the private key file is created 0600 and never
// overwritten.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "tool_files.h"
#include "tool_support.h"
#include "tv/command_line.h"
#include "tv/hex.h"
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
        throw Failure{std::string(what) + " failed: " + tvcrypt::resultText(rc)};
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

// Hex of bytes read from a key or signature file, into bytes of the caller's kind (wiping ones
// for private keys).
template <typename Out = Bytes>
Out fromHex(std::string_view hex, const std::string& what) {
    auto out = tv::hex::decode<Out>(hex);
    if (!out) {
        throw Failure{what + ": bad hex"};
    }
    return std::move(*out);
}

// Longest key or signature file read: a few lines of hex.
constexpr size_t kMaxTextFile = 64 * 1024;

// The words of a text, split at white space, in texts of the caller's kind.
template <typename Text>
std::vector<Text> wordsOf(const Text& text) {
    std::vector<Text> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != Text::npos) {
        const size_t end = std::min(text.find_first_of(" \t\r\n", at), text.size());
        words.emplace_back(text, at, end - at);
        at = end;
    }
    return words;
}

// A key file: "paramset <id>" and one "<field> <hex>" line. The field's bytes come back in a
// wiping container (they are the private key in a private key file).
tv::SecureBytes readKeyFile(const std::string& path, const std::string& field, int* paramset) {
    tv::SecureString text;
    tv::files::readFile(path, kMaxTextFile, text, tv::files::Links::follow);
    const std::vector<tv::SecureString> words = wordsOf(text);
    tv::SecureBytes result;
    std::string set;
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i] == "paramset") {
            set = words[i + 1].c_str();
        } else if (words[i] == field.c_str()) {
            result = fromHex<tv::SecureBytes>(words[i + 1], path);
        }
    }
    if (set.empty() || result.empty()) {
        throw Failure{path + ": not a " + field + " key file"};
    }
    const bool number = set.size() <= 3 && set.find_first_not_of("0123456789") == std::string::npos;
    *paramset = number ? std::atoi(set.c_str()) : 0;
    if (tv_crypt_paramset_size(*paramset) == 0) {
        throw Failure{path + ": parameter set " + set +
                      " is none that tvcrypt knows (40, 42 to 45 and 74 to 76 of tv_crypt)"};
    }
    return result;
}

// GOST R 34.11-2012 256-bit digest of a file ("-": standard input).
Bytes digestFile(tv_crypt_ctx* ctx, tvcrypt::InputFile& file) {
    tv_crypt_hash* raw = nullptr;
    int rc = tv_crypt_hash_new(ctx, TV_CRYPT_HASH_STREEBOG_256, &raw);
    std::unique_ptr<tv_crypt_hash, void (*)(tv_crypt_hash*)> hash(raw, tv_crypt_hash_free);
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_hash_init(hash.get());
    }
    Bytes buffer(1 << 16);
    while (rc == TV_CRYPT_OK) {
        const size_t got = file.read(buffer.data(), buffer.size());
        if (got == 0) {
            break;
        }
        tv_crypt_hash_update(hash.get(), buffer.data(), got);
    }
    Bytes digest(32);
    size_t len = digest.size();
    if (rc == TV_CRYPT_OK) {
        rc = tv_crypt_hash_final(hash.get(), digest.data(), &len);
    }
    check(rc, "hashing");
    return digest;
}

// Runs a command's body, a failure (of a file too) told on standard error with exit code 1.
int guarded(const char* command, const tvcrypt::Arguments& args,
            int (*body)(const std::vector<std::string>&)) {
    try {
        return body(args.files);
    } catch (const Failure& f) {
        std::fprintf(stderr, "tvcrypt %s: %s\n", command, f.message.c_str());
        return 1;
    } catch (const tv::files::FileError& e) {
        std::fprintf(stderr, "tvcrypt %s: %s\n", command, e.what());
        return 1;
    }
}

int genkey(const std::vector<std::string>& args) {
    // Both files can be written, and are two, before the key is made; the private one must be
    // new, and the public one holds no key (names given the wrong way round).
    tv::files::CommandOutput privateFile(args[0], {}, tv::files::newUserFile(0600));
    tv::files::CommandOutput publicFile(args[1], {args[0]}, tv::files::userFile(0644));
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
    privateText += tv::hex::encode<tv::SecureString>(d);
    privateText += "\n";
    // From the first file to the second a signal waits: no pair is left half made.
    const tv::files::UninterruptedSteps bothFiles;
    privateFile.writeAndCommit(privateText.data(), privateText.size());
    // A failed command leaves no half of the pair: the private file goes again while it is the
    // one made here.
    const tv::files::FileIdentity made(args[0]);
    try {
        const std::string publicText = set + "public " + tv::hex::encode(pub) + "\n";
        publicFile.writeAndCommit(publicText.data(), publicText.size());
    } catch (...) {
        if (tv::files::isSameFile(made, args[0])) {
            ::unlink(args[0].c_str());
        }
        throw;
    }
    tv::cli::printConfirmation(
        "tvcrypt genkey", "GOST R 34.10-2012 256-bit key pair (TC26 set A): private " + args[0] +
                              ", public " + args[1] + "\n");
    return 0;
}

int sign(const std::vector<std::string>& args) {
    // The signature is none of the files the command reads, and can be written, before any is.
    tv::files::CommandOutput out = tvcrypt::outputFile(
        args[2], {tv::files::UsedFile(args[0]), tvcrypt::usedInput(args[1])}, 0644);
    const ContextPtr ctx = makeContext();
    int paramset = 0;
    const tv::SecureBytes d = readKeyFile(args[0], "private", &paramset);
    const KeyPtr key = makeKey(ctx.get(), paramset);
    const int loaded = tv_crypt_ec_key_set(key.get(), nullptr, 0, d.data(), d.size(), 1);
    if (loaded == TV_CRYPT_ERR_INVALID_LENGTH || loaded == TV_CRYPT_ERR_INVALID_KEY) {
        throw Failure{args[0] + ": not a private key of parameter set " + std::to_string(paramset) +
                      ": that is a number of " + std::to_string(tv_crypt_paramset_size(paramset)) +
                      " bytes from 1 to the curve's order less 1"};
    }
    check(loaded, "loading the private key");
    tvcrypt::InputFile in(args[1]);
    const Bytes digest = digestFile(ctx.get(), in);
    Bytes sig(2 * tv_crypt_paramset_size(paramset));
    size_t len = sig.size();
    check(tv_crypt_ec_sign(key.get(), digest.data(), digest.size(), sig.data(), &len), "signing");
    const std::string text = tv::hex::encode(sig) + "\n";
    out.writeAndCommit(text.data(), text.size());
    return 0;
}

int verify(const std::vector<std::string>& args) {
    const ContextPtr ctx = makeContext();
    int paramset = 0;
    const tv::SecureBytes pub = readKeyFile(args[0], "public", &paramset);
    const KeyPtr key = makeKey(ctx.get(), paramset);
    const int loaded = tv_crypt_ec_key_set(key.get(), pub.data(), pub.size(), nullptr, 0, 1);
    if (loaded == TV_CRYPT_ERR_INVALID_LENGTH || loaded == TV_CRYPT_ERR_INVALID_KEY) {
        throw Failure{args[0] + ": not a public key of parameter set " + std::to_string(paramset) +
                      ": that is a point of the curve, x and y of " +
                      std::to_string(tv_crypt_paramset_size(paramset)) + " bytes each"};
    }
    check(loaded, "loading the public key");
    tvcrypt::InputFile in(args[1]);
    const Bytes digest = digestFile(ctx.get(), in);
    const std::string text = tv::files::readFile(args[2], kMaxTextFile, tv::files::Links::follow);
    const std::vector<std::string> words = wordsOf(text);
    if (words.empty()) {
        throw Failure{args[2] + ": no signature in the file"};
    }
    const Bytes sig = fromHex(words[0], args[2]);
    const int rc =
        tv_crypt_ec_verify(key.get(), digest.data(), digest.size(), sig.data(), sig.size());
    if (rc == TV_CRYPT_OK) {
        std::printf("Signature OK\n");
        return 0;
    }
    std::printf("Signature invalid: %s\n", tvcrypt::resultText(rc).c_str());
    return 1;
}

const tvcrypt::CommandRegistrar kGenkey(
    "genkey", {"PRIVATE-FILE PUBLIC-FILE", {}, 2, [](const tvcrypt::Arguments& a) {
                   return guarded("genkey", a, genkey);
               }});
const tvcrypt::CommandRegistrar kSign(
    "sign", {"PRIVATE-FILE FILE SIGNATURE-FILE|-", {}, 3, [](const tvcrypt::Arguments& a) {
                 return guarded("sign", a, sign);
             }});
const tvcrypt::CommandRegistrar kVerify(
    "verify", {"PUBLIC-FILE FILE SIGNATURE-FILE", {}, 3, [](const tvcrypt::Arguments& a) {
                   return guarded("verify", a, verify);
               }});

}  // namespace
