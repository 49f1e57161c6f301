// tvgost-token: makes a GOST key pair on a PKCS#11 token and signs files with it through the
// tvgost engine, for the demo and manual checks (the openssl command line cannot reach token
// keys). The user PIN comes from the environment variable TVGOST_PIN, never from arguments. The
// command line is checked whole before the module is loaded; a failure is told on standard error
// and exits 1, a wrong command line exits 2.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine.h"
#include "libp11.h"
#include "storage_paths.h"
#include "token_places.h"
#include "tv/command_line.h"
#include "tv/command_output.h"
#include "tv/hex.h"
#include "tv/safe_files.h"
#include "tv/standard_descriptors.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kProgram = "tvgost-token";

constexpr const char* kUsage =
    "usage: tvgost-token keygen --module M --id ID --type gost2001|gost2012_256|gost2012_512 "
    "--pubout FILE\n"
    "       tvgost-token sign --module M --id ID --in FILE --out FILE\n"
    "       tvgost-token --help | --version\n"
    "Every option takes a value; \"--\" may end them.\n"
    "ID is the key's CKA_ID in hexadecimal (\"01\"), as softtoken-util and pkcs11-tool take it;\n"
    "keygen refuses an ID that a key on the token has already and labels the key with it.\n"
    "The token is the one in the module's first slot.\n"
    "The user PIN comes from the environment variable TVGOST_PIN.\n";

// Each command's options, all required.
const std::map<std::string, std::vector<std::string>> kCommands = {
    {"keygen", {"--module", "--id", "--type", "--pubout"}},
    {"sign", {"--module", "--id", "--in", "--out"}},
};

// What failed, with the process's limit of open files when that is the cause: a module tells it
// in its own words (a failed function, a token taken out).
std::string withDescriptorLimit(const std::string& what) {
    const std::string limited = tv::files::descriptorLimitProblem();
    return limited.empty() ? what : what + ": " + limited;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tvgost-token: %s\n", withDescriptorLimit(what).c_str());
    ERR_print_errors_fp(stderr);
    return 1;
}

// Largest file signed: it is read whole (a larger one is refused by its size, before it is read).
constexpr size_t kMaxInput = size_t(1) << 30;

// The whole content of a regular file (the user's own link followed), read without waiting on a
// FIFO; throws std::runtime_error naming the file and what is wrong with it.
Bytes readInput(const std::string& path) {
    try {
        return tv::files::readFile<Bytes>(path, kMaxInput, tv::files::Links::follow);
    } catch (const tv::files::FileError& e) {
        throw e.as("cannot read");
    }
}

// No output takes the place of one of the software token's own files, whichever module is
// named, as softtoken-util's outputs do not. A user without a home folder has no token folder
// (unless TV_SOFTTOKEN_DIR names one): nothing to keep clear then.
void refuseSoftwareTokenPlaces(const std::string& output) {
    std::string root;
    try {
        root = softtoken::tokenRoot();
    } catch (const std::runtime_error&) {
        return;
    }
    softtoken::refuseTokenPlaces(root, output);
}

Bytes derOf(int nid) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_OBJECT(OBJ_nid2obj(nid), &der);
    Bytes out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return out;
}

int defaultDigest(int keyType) {
    switch (keyType) {
        case NID_id_GostR3410_2001:
            return NID_id_GostR3411_94;
        case NID_id_GostR3410_2012_512:
            return NID_id_GostR3411_2012_512;
        default:
            return NID_id_GostR3411_2012_256;
    }
}

class Token {
public:
    ~Token() {
        if (m_ctx != nullptr) {
            PKCS11_release_all_slots(m_ctx, m_slots, m_count);
            PKCS11_CTX_unload(m_ctx);
            PKCS11_CTX_free(m_ctx);
        }
    }

    // Loads the module and logs in to the token of its first slot; throws std::runtime_error
    // naming the step that failed (and the limit of open files when the process is at it, while
    // the module still holds what it opened).
    void open(const std::string& module, const char* pin) {
        m_ctx = PKCS11_CTX_new();
        if (m_ctx == nullptr) {
            throw std::runtime_error("out of memory");
        }
        if (PKCS11_CTX_load(m_ctx, module.c_str()) != 0) {
            throw std::runtime_error(withDescriptorLimit("cannot load the module " + module));
        }
        if (PKCS11_enum_slots(m_ctx, &m_slots, &m_count) != 0) {
            throw std::runtime_error(withDescriptorLimit("cannot list the slots of " + module));
        }
        if (m_count == 0 || m_slots[0].token == nullptr) {
            throw std::runtime_error(
                withDescriptorLimit("no token in the first slot of " + module));
        }
        if (PKCS11_open_session(&m_slots[0]) != 0) {
            throw std::runtime_error(withDescriptorLimit("cannot open a session with the token"));
        }
        bool loggedIn = false;
        {
            // A token may count a try before it checks the PIN and give it back when the PIN is
            // right (the software token does, so that a kill never gives a free try): a signal
            // waits for the login's end, so it never spends a try of the right PIN.
            const tv::files::UninterruptedSteps counted;
            loggedIn = PKCS11_login(&m_slots[0], 0, pin) == 0;
        }
        if (!loggedIn) {
            throw std::runtime_error(withDescriptorLimit("cannot log in to the token"));
        }
    }

    PKCS11_TOKEN* token() { return m_slots[0].token; }

private:
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

// A key's CKA_ID, and the hexadecimal text it was given as (for labels and messages).
struct KeyId {
    Bytes bytes;
    std::string text;
};

// The private key under id, or nullptr.
PKCS11_KEY* keyWithId(Token& token, const Bytes& id) {
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_keys(token.token(), &keys, &count) != 0) {
        throw std::runtime_error("cannot list the keys of the token");
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (keys[i].id_len == id.size() && std::memcmp(keys[i].id, id.data(), id.size()) == 0) {
            return &keys[i];
        }
    }
    return nullptr;
}

int keygen(Token& token, const KeyId& id, const std::string& type, tv::files::CommandOutput& out) {
    // A second pair under the id would make every later lookup by it ambiguous.
    if (keyWithId(token, id.bytes) != nullptr) {
        return fail("a key with id " + id.text + " is on the token already");
    }
    // main has refused any other type.
    const bool is512 = type == "gost2012_512";
    const Bytes curve = derOf(is512 ? NID_id_tc26_gost_3410_2012_512_paramSetA
                                    : NID_id_GostR3410_2001_CryptoPro_A_ParamSet);
    const Bytes hash = derOf(is512                ? NID_id_GostR3411_2012_512
                             : type == "gost2001" ? NID_id_GostR3411_94_CryptoProParamSet
                                                  : NID_id_GostR3411_2012_256);
    PKCS11_keygen_params_st params{};
    params.type = is512 ? CKK_TV_GOSTR3410_512 : CKK_GOSTR3410;
    params.gostR3410Params = curve.data();
    params.gostR3410ParamsLen = curve.size();
    params.gostR3411Params = hash.data();
    params.gostR3411ParamsLen = hash.size();
    params.id = id.bytes.data();
    params.idLen = id.bytes.size();
    params.label = id.text.c_str();
    std::memcpy(params.startDate.value, "00000000", 8);
    std::memcpy(params.endDate.value, "00000000", 8);
    // From the key pair on the token to its public key file a signal waits: no pair is left
    // without its file.
    const tv::files::UninterruptedSteps pairAndFile;
    if (PKCS11_generate_gost_key(token.token(), &params) != 0) {
        return fail("key generation failed");
    }
    PKCS11_KEY* key = PKCS11_find_key_by_id(token.token(), params.id, params.idLen);
    EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    std::string problem = "cannot write " + out.target();
    BIO* pem = pkey != nullptr ? BIO_new(BIO_s_mem()) : nullptr;
    if (pem != nullptr && PEM_write_bio_PUBKEY(pem, pkey) == 1) {
        char* text = nullptr;
        const long length = BIO_get_mem_data(pem, &text);
        try {
            out.writeAndCommit(text, static_cast<size_t>(length));
            problem.clear();
        } catch (const std::runtime_error& e) {
            problem = e.what();
        }
    }
    BIO_free(pem);
    if (problem.empty()) {
        return 0;
    }
    // No pair is left behind without its public key file.
    if (key != nullptr && PKCS11_delete_key(key) != 0) {
        return fail(problem + ", and the new key pair " + id.text + " could not be removed");
    }
    return fail(problem);
}

int signFile(Token& token, const KeyId& id, const std::string& in, tv::files::CommandOutput& file) {
    const Bytes data = readInput(in);
    PKCS11_KEY* key = keyWithId(token, id.bytes);
    EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    if (pkey == nullptr) {
        return fail("no key with id " + id.text + " on the token");
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    Bytes sig;
    bool ok = ctx != nullptr &&
              EVP_DigestSignInit(ctx, nullptr,
                                 EVP_get_digestbynid(defaultDigest(EVP_PKEY_get_base_id(pkey))),
                                 nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, nullptr, &length, data.data(), data.size()) == 1;
    if (ok) {
        sig.resize(length);
        ok = EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return fail("signing failed");
    }
    file.writeAndCommit(sig.data(), length);
    return 0;
}

// The command line's answer or the command's work; the exit code.
int run(int argc, char** argv) {
    using tv::cli::usageError;
    if (const auto answered = tv::cli::answerBeforeCommand(argc, argv, kProgram, kUsage)) {
        return *answered;
    }
    const std::string command = argv[1];
    const auto known = kCommands.find(command);
    if (known == kCommands.end()) {
        return usageError(kProgram, "unknown command " + command, kUsage);
    }
    const std::vector<std::string>& names = known->second;
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (tv::cli::isHelp(name)) {
            return tv::cli::printHelp(kUsage);
        }
        if (name == "--") {
            if (i + 1 < argc) {
                return usageError(kProgram, std::string("unexpected argument ") + argv[i + 1],
                                  kUsage);
            }
            break;
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return usageError(kProgram, command + " takes no option " + name, kUsage);
        }
        if (options.count(name) != 0) {
            return usageError(kProgram, name + " given twice", kUsage);
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0') {
            return usageError(kProgram, "missing value for " + name, kUsage);
        }
        options[name] = argv[++i];
    }
    for (const std::string& name : names) {
        if (options.count(name) == 0) {
            return usageError(kProgram, command + " needs " + name, kUsage);
        }
    }
    if (command == "keygen" && options["--type"] != "gost2001" &&
        options["--type"] != "gost2012_256" && options["--type"] != "gost2012_512") {
        return usageError(kProgram, "unknown key type " + options["--type"], kUsage);
    }
    auto idBytes = tv::hex::decode(options["--id"]);
    if (!idBytes) {
        return usageError(kProgram, "--id takes hexadecimal digit pairs, not " + options["--id"],
                          kUsage);
    }
    const KeyId id{std::move(*idBytes), options["--id"]};
    // A login without a PIN would only use up one of the token's tries.
    const char* pin = std::getenv("TVGOST_PIN");
    if (pin == nullptr) {
        return fail("TVGOST_PIN is not set");
    }
    if (*pin == '\0') {
        return fail("TVGOST_PIN is empty (empty_pin)");
    }
    if (ENGINE_load_tvgost() != 1) {
        return fail("cannot load the tvgost engine");
    }
    try {
        // The output is none of the files the command reads, and can be written, before the
        // module is loaded or a key made.
        std::vector<tv::files::UsedFile> uses = {options["--module"]};
        if (command == "sign") {
            uses.emplace_back(options["--in"]);
        }
        const std::string output = command == "keygen" ? options["--pubout"] : options["--out"];
        refuseSoftwareTokenPlaces(output);
        tv::files::CommandOutput out(output, uses);
        Token token;
        token.open(options["--module"], pin);
        if (command == "keygen") {
            return keygen(token, id, options["--type"], out);
        }
        return signFile(token, id, options["--in"], out);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    tv_open_standard_descriptors();
    // What the program printed (an answer) must have reached standard output.
    return tv::cli::finishStandardOutput(kProgram, run(argc, argv));
}
