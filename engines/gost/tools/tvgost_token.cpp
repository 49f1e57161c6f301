// tvgost-token: makes a GOST key pair on a PKCS#11 token and signs files with it through the
// tvgost engine, for the demo and manual checks (the openssl command line cannot reach token
// keys). The user PIN comes from the environment variable TVGOST_PIN, never from arguments. The
// command line is checked whole before the module is loaded.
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
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine.h"
#include "libp11.h"
#include "tv/command_line.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kProgram = "tvgost-token";

constexpr const char* kUsage =
    "usage: tvgost-token keygen --module M --id ID --type gost2001|gost2012_256|gost2012_512 "
    "--pubout FILE\n"
    "       tvgost-token sign --module M --id ID --in FILE --out FILE\n"
    "       tvgost-token --help | --version\n"
    "The user PIN comes from the environment variable TVGOST_PIN.\n";

// Each command's options, all required.
const std::map<std::string, std::vector<std::string>> kCommands = {
    {"keygen", {"--module", "--id", "--type", "--pubout"}},
    {"sign", {"--module", "--id", "--in", "--out"}},
};

int fail(const char* what) {
    std::fprintf(stderr, "tvgost-token: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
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

    bool open(const std::string& module, const char* pin) {
        m_ctx = PKCS11_CTX_new();
        return m_ctx != nullptr && PKCS11_CTX_load(m_ctx, module.c_str()) == 0 &&
               PKCS11_enum_slots(m_ctx, &m_slots, &m_count) == 0 && m_count > 0 &&
               m_slots[0].token != nullptr && PKCS11_open_session(&m_slots[0]) == 0 &&
               PKCS11_login(&m_slots[0], 0, pin) == 0;
    }

    PKCS11_TOKEN* token() { return m_slots[0].token; }

private:
    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

int keygen(Token& token, const std::string& id, const std::string& type,
           const std::string& pubout) {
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
    params.id = reinterpret_cast<const unsigned char*>(id.data());
    params.idLen = id.size();
    params.label = id.c_str();
    std::memcpy(params.startDate.value, "00000000", 8);
    std::memcpy(params.endDate.value, "00000000", 8);
    PKCS11_KEY* keys = nullptr;
    unsigned int count = 0;
    if (PKCS11_enum_keys(token.token(), &keys, &count) != 0 ||
        PKCS11_generate_gost_key(token.token(), &params) != 0) {
        return fail("key generation failed");
    }
    PKCS11_KEY* key = PKCS11_find_key_by_id(token.token(), params.id, params.idLen);
    EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    FILE* out = pkey != nullptr ? std::fopen(pubout.c_str(), "w") : nullptr;
    if (out == nullptr) {
        return fail("cannot write the public key");
    }
    const bool ok = PEM_write_PUBKEY(out, pkey) == 1;
    std::fclose(out);
    return ok ? 0 : fail("cannot write the public key");
}

int signFile(Token& token, const std::string& id, const std::string& in, const std::string& out) {
    PKCS11_KEY* key = PKCS11_find_key_by_id(
        token.token(), reinterpret_cast<const unsigned char*>(id.data()), id.size());
    EVP_PKEY* pkey = key != nullptr ? PKCS11_get_private_key(key) : nullptr;
    if (pkey == nullptr) {
        return fail("no such key");
    }
    std::ifstream input(in, std::ios::binary);
    if (!input) {
        return fail("cannot read the input");
    }
    const Bytes data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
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
    std::ofstream output(out, std::ios::binary);
    output.write(reinterpret_cast<const char*>(sig.data()), static_cast<std::streamsize>(length));
    return output ? 0 : fail("cannot write the signature");
}

}  // namespace

int main(int argc, char** argv) {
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
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return usageError(kProgram, command + " takes no option " + name, kUsage);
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
    Token token;
    if (!token.open(options["--module"], pin)) {
        return fail("cannot log in to the token");
    }
    if (command == "keygen") {
        return keygen(token, options["--id"], options["--type"], options["--pubout"]);
    }
    return signFile(token, options["--id"], options["--in"], options["--out"]);
}
