// tvcrypt encrypt|decrypt: a file (or standard input) through Kuznyechik or Magma in CTR mode,
// optionally with ACPKM key changes, under a key given as hex.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "tool_files.h"
#include "tool_support.h"
#include "tv_crypt.h"

namespace {

using tvcrypt::ContextDeleter;
using tvcrypt::systemRandom;

const char* const kUsage =
    "--cipher kuznyechik-ctr|magma-ctr|kuznyechik-ctr-acpkm|magma-ctr-acpkm "
    "(--key HEX | --key-file FILE) --iv HEX IN|- OUT|-";

struct CipherChoice {
    int algorithm;
    int keyChange;
};

// Maps each --cipher name to the algorithm and key-change setting put into the mode parameters. An
// unknown name is a usage error.
const std::map<std::string, CipherChoice> kCiphers = {
    {"kuznyechik-ctr", {TV_CRYPT_CIPHER_KUZNYECHIK, TV_CRYPT_KEY_CHANGE_NONE}},
    {"magma-ctr", {TV_CRYPT_CIPHER_MAGMA, TV_CRYPT_KEY_CHANGE_NONE}},
    {"kuznyechik-ctr-acpkm", {TV_CRYPT_CIPHER_KUZNYECHIK, TV_CRYPT_KEY_CHANGE_ACPKM}},
    {"magma-ctr-acpkm", {TV_CRYPT_CIPHER_MAGMA, TV_CRYPT_KEY_CHANGE_ACPKM}},
};

// Calls tv_crypt_cipher_reset before tv_crypt_cipher_free on every path that leaves runCipher once
// the cipher exists, early returns included.
struct CipherDeleter {
    void operator()(tv_crypt_cipher* c) const {
        tv_crypt_cipher_reset(c);
        tv_crypt_cipher_free(c);
    }
};

// Runtime failures exit with 1, unlike usage errors, which usageError ends with 2.
int fail(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "tvcrypt %s: %s\n", command.c_str(), message.c_str());
    return 1;
}

// Hex digits, ignoring white space; false on anything else or an odd count.
template <typename Bytes>
bool parseHex(std::string_view text, Bytes* out) {
    // Works for any container with clear and push_back, here std::vector<uint8_t> and
    // tv::SecureBytes.
    out->clear();
    int high = -1;
    for (const char ch : text) {
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else if (ch >= 'A' && ch <= 'F') {
            v = ch - 'A' + 10;
        } else if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') {
            continue;
        } else {
            return false;
        }
        // high holds a pending first digit, and the second digit completes the byte. For example,
        // "0a b" gives 0x0A, then 'b' stays pending, and the final check returns false for the odd
        // count.
        if (high < 0) {
            high = v;
        } else {
            out->push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    return high < 0;
}

// Longest key file read: 64 hex digits and white space.
constexpr size_t kMaxKeyFile = 4096;

int runCipher(const std::string& command, const tvcrypt::Arguments& args) {
    const bool encrypt = command == "encrypt";
    // A copy, so operator[] can be used to read the values.
    std::map<std::string, std::string> options = args.options;
    const std::vector<std::string>& files = args.files;
    // Exactly one of --key and --key-file is required. The equality is true when both are missing
    // or both are given.
    if (options.count("--cipher") == 0 || options.count("--iv") == 0 ||
        (options.count("--key") == 0) == (options.count("--key-file") == 0)) {
        return tvcrypt::usageError(command, "needs --cipher, --iv and either --key or --key-file");
    }
    const auto choice = kCiphers.find(options["--cipher"]);
    if (choice == kCiphers.end()) {
        return tvcrypt::usageError(command, "unknown cipher " + options["--cipher"]);
    }
    std::vector<uint8_t> iv;
    // The IV is half a block: 8 bytes for Kuznyechik, 4 for Magma.
    const size_t ivLength = choice->second.algorithm == TV_CRYPT_CIPHER_KUZNYECHIK ? 8 : 4;
    if (!parseHex(options["--iv"], &iv) || iv.size() != ivLength) {
        return tvcrypt::usageError(command,
                                   "the IV must be " + std::to_string(ivLength) + " bytes of hex");
    }
    const char* const keyLength = "the key must be 32 bytes (64 hex digits)";
    tv::SecureBytes key;
    if (options.count("--key") != 0) {
        if (!parseHex(options["--key"], &key)) {
            return tvcrypt::usageError(command, "the key is not hex");
        }
        if (key.size() != 32) {
            return tvcrypt::usageError(command, keyLength);
        }
    }

    try {
        // The output is none of the files the command reads, and can be written, before any is
        // read. Decrypted output may be secret, a key too: a new file is readable by its owner
        // only, and it may replace a key file (ciphertext never does).
        std::vector<tv::files::UsedFile> uses = {tvcrypt::usedInput(files[0])};
        if (options.count("--key-file") != 0) {
            uses.emplace_back(options["--key-file"]);
        }
        tv::files::CommandOutput out = tvcrypt::outputFile(
            files[1], uses, 0600,
            encrypt ? tv::files::OutputContent::noKey : tv::files::OutputContent::mayBeKey);
        // What a key file holds is no part of the command line: a wrong one fails with 1.
        if (options.count("--key-file") != 0) {
            const std::string& keyFile = options["--key-file"];
            // Reads at most kMaxKeyFile bytes into a tv::SecureString, following symbolic links.
            const auto hexText = tv::files::readFile<tv::SecureString>(keyFile, kMaxKeyFile,
                                                                       tv::files::Links::follow);
            if (!parseHex(hexText, &key)) {
                return fail(command, keyFile + ": the key file does not hold hex digits");
            }
            if (key.size() != 32) {
                return fail(command, keyFile + ": " + keyLength);
            }
        }
        // The input is opened only after the output is set up and the key is known.
        tvcrypt::InputFile in(files[0]);

        // Only a random source is given; the other callbacks stay null.
        const tv_crypt_callbacks callbacks{systemRandom, nullptr, nullptr, nullptr};
        tv_crypt_ctx* rawCtx = nullptr;
        int rc = tv_crypt_ctx_new(&callbacks, &rawCtx);
        if (rc != TV_CRYPT_OK) {
            return fail(command, "cannot create a tv_crypt context: " + tvcrypt::resultText(rc));
        }
        const std::unique_ptr<tv_crypt_ctx, ContextDeleter> ctx(rawCtx);
        tv_crypt_cipher* rawCipher = nullptr;
        rc = tv_crypt_cipher_new(ctx.get(), choice->second.algorithm, &rawCipher);
        if (rc != TV_CRYPT_OK) {
            return fail(command, "cannot create the cipher: " + tvcrypt::resultText(rc));
        }
        const std::unique_ptr<tv_crypt_cipher, CipherDeleter> cipher(rawCipher);
        tv_crypt_mode_params params{};
        params.mode = TV_CRYPT_MODE_CTR;
        params.key_change = choice->second.keyChange;
        params.iv = iv.data();
        params.iv_length = iv.size();
        // The key length is 32 because both key paths above refuse any other size.
        rc = encrypt ? tv_crypt_cipher_encrypt_init(cipher.get(), key.data(), 32, &params)
                     : tv_crypt_cipher_decrypt_init(cipher.get(), key.data(), 32, &params);
        if (rc != TV_CRYPT_OK) {
            return fail(command, "cannot key the cipher: " + tvcrypt::resultText(rc));
        }

        // Reads 64 KiB chunks until read returns 0. Each chunk is transformed in place and written
        // before the next read.
        std::vector<uint8_t> buffer(1 << 16);
        while (const size_t got = in.read(buffer.data(), buffer.size())) {
            rc = encrypt ? tv_crypt_cipher_encrypt_inplace(cipher.get(), buffer.data(), got)
                         : tv_crypt_cipher_decrypt_inplace(cipher.get(), buffer.data(), got);
            if (rc != TV_CRYPT_OK) {
                return fail(command, "cipher failure: " + tvcrypt::resultText(rc));
            }
            out.write(buffer.data(), got);
        }
        // Reached only when every chunk succeeded; each failing return above skips the commit.
        out.commit();
    } catch (const tv::files::FileError& e) {
        // A file error from any step, during setup or during the copy, ends with exit 1 and its
        // message.
        return fail(command, e.what());
    }
    return 0;
}

const std::vector<std::string> kOptions = {"--cipher", "--key", "--key-file", "--iv"};

// Both commands share the usage, the options and the count of 2 files. Only the name passed to
// runCipher differs, and it chooses encryption or decryption.
const tvcrypt::CommandRegistrar kEncrypt("encrypt",
                                         {kUsage, kOptions, 2, [](const tvcrypt::Arguments& a) {
                                              return runCipher("encrypt", a);
                                          }});
const tvcrypt::CommandRegistrar kDecrypt("decrypt",
                                         {kUsage, kOptions, 2, [](const tvcrypt::Arguments& a) {
                                              return runCipher("decrypt", a);
                                          }});

}  // namespace
