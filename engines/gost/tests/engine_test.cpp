// The GOST engine through OpenSSL's EVP interface and the openssl command line, checked against
// published vectors, rhash, GnuTLS, libgcrypt and certtool.
#include <gtest/gtest.h>

#include <gcrypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "engine.h"
#include "gost_err.h"
#include "gost_test_helpers.h"
#include "orig/gost_mac_key.h"
#include "tv/hex.h"

using gosttest::Bytes;
using gosttest::hex;
using gosttest::run;

namespace {

std::string toHex(const Bytes& bytes) {
    return tv::hex::encode(bytes);
}

Bytes randomBytes(size_t n) {
    Bytes out(n);
    RAND_bytes(out.data(), static_cast<int>(n));
    return out;
}

// Encrypts in one call, or in the given chunk sizes, with a cipher of the engine.
Bytes encrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
              const std::vector<size_t>& chunks = {}, bool decrypt = false) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                decrypt ? 0 : 1),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(data.size() + 32);
    int total = 0;
    size_t at = 0;
    size_t chunkIndex = 0;
    while (at < data.size()) {
        size_t take = chunks.empty()
                          ? data.size()
                          : std::min(chunks[chunkIndex++ % chunks.size()], data.size() - at);
        int written = 0;
        EXPECT_EQ(EVP_CipherUpdate(ctx, out.data() + total, &written, data.data() + at,
                                   static_cast<int>(take)),
                  1);
        total += written;
        at += take;
    }
    int written = 0;
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + total, &written), 1);
    total += written;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(total));
    return out;
}

Bytes gnutlsCipher(gnutls_cipher_algorithm_t algorithm, const Bytes& key, const Bytes& iv,
                   const Bytes& data) {
    gnutls_cipher_hd_t handle;
    gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_datum_t v{const_cast<unsigned char*>(iv.data()), static_cast<unsigned>(iv.size())};
    EXPECT_EQ(gnutls_cipher_init(&handle, algorithm, &k, &v), 0);
    Bytes out(data.size());
    EXPECT_EQ(gnutls_cipher_encrypt2(handle, data.data(), data.size(), out.data(), out.size()), 0);
    gnutls_cipher_deinit(handle);
    return out;
}

Bytes engineMac(int nid, const Bytes& key, const Bytes& data) {
    EVP_PKEY* pkey = EVP_PKEY_new_mac_key(nid, nullptr, key.data(), static_cast<int>(key.size()));
    EXPECT_NE(pkey, nullptr);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestSignInit(md, nullptr, EVP_get_digestbynid(nid), nullptr, pkey), 1);
    EXPECT_EQ(EVP_DigestSignUpdate(md, data.data(), data.size()), 1);
    size_t length = 8;
    Bytes out(8);
    EXPECT_EQ(EVP_DigestSignFinal(md, out.data(), &length), 1);
    out.resize(length);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gnutls_global_init();
        gcry_check_version(nullptr);
        ASSERT_EQ(ENGINE_load_tvgost(), 1);
        ENGINE* e = ENGINE_by_id("tvgost");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(ENGINE_init(e), 1);
        ASSERT_EQ(ENGINE_set_default(e, ENGINE_METHOD_ALL), 1);
        ENGINE_free(e);
    }
    // Gives back the functional reference taken above, so a leak check sees the engine go.
    static void TearDownTestSuite() {
        ENGINE* e = ENGINE_by_id("tvgost");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(ENGINE_finish(e), 1);
        ENGINE_free(e);
    }
};

}  // namespace

TEST_F(EngineTest, IdentityAndBindingRules) {
    ENGINE* e = ENGINE_by_id("tvgost");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(ENGINE_get_name(e), "Tavinel GOST engine");
    EXPECT_EQ(ENGINE_load_tvgost(), 0);  // already loaded
    ENGINE* other = ENGINE_new();
    for (const char* id : {"tvgost ", "TVGOST", "gost"}) {
        EXPECT_EQ(bind_tvgost(other, id), 0) << id;
    }
    EXPECT_EQ(bind_tvgost(other, nullptr), 0);  // bound once per process
    ENGINE_free(other);
    const int* nids = nullptr;
    EXPECT_EQ(ENGINE_get_ciphers(e)(e, nullptr, &nids, 0), 9);
    EXPECT_EQ(nids[0], NID_id_Gost28147_89);
    EXPECT_EQ(nids[8], NID_grasshopper_ctr);
    const EVP_CIPHER* none = nullptr;
    EXPECT_EQ(ENGINE_get_ciphers(e)(e, &none, nullptr, NID_grasshopper_mac), 0);
    EXPECT_EQ(ENGINE_get_digests(e)(e, nullptr, &nids, 0), 5);

    // The session and hashing-mode commands are never reachable as text (a configuration's
    // "SET_HASH_TYPE = 1" would send every GOST digest to a token session nobody set).
    const std::string commands = run("openssl engine -vvv " TVGOST_MODULE);
    for (const char* internal : {"SET_SESSION", "GET_SESSION", "SET_HASH_TYPE", "GET_HASH_TYPE"}) {
        EXPECT_EQ(commands.find(internal), std::string::npos) << internal;
        EXPECT_EQ(ENGINE_ctrl_cmd_string(e, internal, "1", 0), 0) << internal;
    }
    ERR_clear_error();
    unsigned char md[32];
    unsigned int mdLength = 0;
    EXPECT_EQ(EVP_Digest("a", 1, md, &mdLength, EVP_get_digestbyname("md_gost12_256"), nullptr), 1);
    ENGINE_ctrl_cmd(e, "SET_HASH_TYPE", 0, nullptr, nullptr, 0);
    ENGINE_free(e);

    const std::string listing = run("openssl engine -t -c " TVGOST_MODULE);
    EXPECT_NE(listing.find("(tvgost) Tavinel GOST engine"), std::string::npos) << listing;
    EXPECT_NE(listing.find("[ available ]"), std::string::npos);
}

TEST_F(EngineTest, ErrorReasonsOfBothLibraries) {
    EXPECT_EQ(ckr_to_tvge_reason(0xA0), 151);
    EXPECT_EQ(ckr_to_tvge_reason(0x0), 147);
    EXPECT_EQ(ckr_to_tvge_reason(0x200), 124);
    EXPECT_EQ(ckr_to_tvge_reason(0x61), ERR_R_INTERNAL_ERROR);
    EXPECT_EQ(ckr_to_tvge_reason(0x80000001UL), ERR_R_INTERNAL_ERROR);
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_TVGE_lib(), 0, 151)), "pkcs11 pin incorrect");
    EXPECT_STREQ(ERR_reason_error_string(ERR_PACK(ERR_GOST_lib(), 0, 129)),
                 "error parsing cipher nid");
    // Every reason the engine raises reads as a text, none as "reason(N)".
    for (int reason = TVGE_R_NO_SESSION; reason <= TVGE_R_DIGEST_SHARED; ++reason) {
        EXPECT_NE(ERR_reason_error_string(ERR_PACK(ERR_TVGE_lib(), 0, reason)), nullptr) << reason;
    }
    for (int reason = GOST_R_BAD_KEY_PARAMETERS_FORMAT; reason <= GOST_R_NO_SUCH_SETTING;
         ++reason) {
        EXPECT_NE(ERR_reason_error_string(ERR_PACK(ERR_GOST_lib(), 0, reason)), nullptr) << reason;
    }
}

TEST_F(EngineTest, DigestsEqualRhashAcrossSizes) {
    const std::string dir = gosttest::makeTestFolder("tvgost");
    struct Md {
        const char* option;
        const char* rhash;
    };
    const Md mds[] = {{"-md_gost12_256", "--gost12-256"},
                      {"-md_gost12_512", "--gost12-512"},
                      {"-md_gost94", "--gost94-cryptopro"}};
    for (const size_t size : {0u, 1u, 63u, 64u, 65u, 1048576u}) {
        const std::string file = dir + "/in" + std::to_string(size);
        const Bytes data = randomBytes(size);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        for (const Md& md : mds) {
            const std::string ours = run(std::string("openssl dgst -engine " TVGOST_MODULE " ") +
                                         md.option + " -r " + file + " 2>/dev/null | tail -1");
            const std::string theirs = run(std::string("rhash ") + md.rhash + " " + file);
            EXPECT_EQ(ours.substr(0, ours.find(' ')), theirs.substr(0, theirs.find(' ')))
                << md.option << " " << size;
        }
    }
    run("rm -rf " + dir);
}

TEST_F(EngineTest, Gost89CfbEqualsGnutlsWithMeshingInAnySplit) {
    const Bytes key = randomBytes(32), iv = randomBytes(8), data = randomBytes(1032);
    const Bytes expected = gnutlsCipher(GNUTLS_CIPHER_GOST28147_CPA_CFB, key, iv, data);
    EXPECT_EQ(encrypt(EVP_get_cipherbynid(NID_id_Gost28147_89), key, iv, data), expected);
    EXPECT_EQ(encrypt(EVP_get_cipherbynid(NID_id_Gost28147_89), key, iv, data, {1, 7, 1000, 13}),
              expected);
    EXPECT_EQ(encrypt(EVP_get_cipherbynid(NID_id_Gost28147_89), key, iv, expected, {3, 512}, true),
              data);
    // The counter mode with the param Z box is GnuTLS's TC26Z-CNT, meshing included.
    const Bytes cnt = gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CNT, key, iv, data);
    EXPECT_EQ(encrypt(EVP_get_cipherbynid(NID_gost89_cnt_12), key, iv, data, {5, 1024}), cnt);
    EXPECT_NE(encrypt(EVP_get_cipherbynid(NID_gost89_cnt), key, iv, data), cnt);
}

TEST_F(EngineTest, CryptParamsSelectTheBoxOnTheCommandLine) {
    const std::string dir = gosttest::makeTestFolder("tvgost");
    const Bytes key = randomBytes(32), iv = randomBytes(8), data = randomBytes(1032);
    std::ofstream(dir + "/in", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), 1032);
    struct Case {
        const char* set;
        gnutls_cipher_algorithm_t gnutls;  // GNUTLS_CIPHER_UNKNOWN: GnuTLS lacks the set
        const char* gcryptOid;
    };
    // libgcrypt meshes keys only for the sets that have meshing: not the test set.
    const Case cases[] = {
        {"", GNUTLS_CIPHER_GOST28147_CPA_CFB, "1.2.643.2.2.31.1"},
        {"1.2.643.2.2.31.2", GNUTLS_CIPHER_GOST28147_CPB_CFB, "1.2.643.2.2.31.2"},
        {"1.2.643.2.2.31.3", GNUTLS_CIPHER_GOST28147_CPC_CFB, "1.2.643.2.2.31.3"},
        {"id-Gost28147-89-CryptoPro-D-ParamSet", GNUTLS_CIPHER_GOST28147_CPD_CFB,
         "1.2.643.2.2.31.4"},
        {"id-Gost28147-89-TestParamSet", GNUTLS_CIPHER_UNKNOWN, "1.2.643.2.2.31.0"}};
    for (const Case& c : cases) {
        const std::string env = *c.set != '\0' ? std::string("CRYPT_PARAMS=") + c.set + " " : "";
        run(env + "openssl enc -engine " TVGOST_MODULE " -gost89 -K " + toHex(key) + " -iv " +
            toHex(iv) + " -in " + dir + "/in -out " + dir + "/out");
        std::ifstream in(dir + "/out", std::ios::binary);
        const Bytes ours{std::istreambuf_iterator<char>(in), {}};
        if (c.gnutls != GNUTLS_CIPHER_UNKNOWN) {
            EXPECT_EQ(ours, gnutlsCipher(c.gnutls, key, iv, data)) << c.set;
        }
        // libgcrypt's CFB with the same S-box.
        gcry_cipher_hd_t h = nullptr;
        ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147_MESH, GCRY_CIPHER_MODE_CFB, 0), 0u);
        ASSERT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(c.gcryptOid), 0), 0u);
        ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
        Bytes theirs(data.size());
        ASSERT_EQ(gcry_cipher_encrypt(h, theirs.data(), theirs.size(), data.data(), data.size()),
                  0u);
        gcry_cipher_close(h);
        EXPECT_EQ(ours, theirs) << c.set;
    }
    run("rm -rf " + dir);
}

namespace {

// An OpenSSL configuration that loads the engine with the given lines in its section, then
// "init = 1" unless the lines have it; its path.
std::string engineConfig(const std::string& dir, const std::vector<std::string>& lines) {
    const std::string path = dir + "/tvgost.cnf";
    std::ofstream out(path);
    out << "openssl_conf = openssl_init\n[openssl_init]\nengines = engine_section\n"
           "[engine_section]\ntvgost = tvgost_section\n[tvgost_section]\n"
           "dynamic_path = " TVGOST_MODULE "\n";
    for (const std::string& line : lines) {
        out << line << "\n";
    }
    if (std::find(lines.begin(), lines.end(), "init = 1") == lines.end()) {
        out << "init = 1\n";
    }
    return path;
}

}  // namespace

// The settings are checked as tvengine's are: a value that names no parameter set or PBE digest,
// a setting OpenSSL passes no value for and a form of a setting's name that is not the name stop
// the engine, named (from a configuration or the environment); right ones take effect.
TEST_F(EngineTest, SettingsThatCannotBeHonouredStopTheEngine) {
    const std::string dir = gosttest::makeTestFolder("tvgost");
    struct Case {
        std::vector<std::string> lines;
        const char* environment;
        const char* expected;  // in the errors; null: the engine starts
    };
    const Case cases[] = {
        {{"CRYPT_PARAMS = id-tc26-gost-28147-param-Z", "PBE_PARAMS = md_gost12_256"}, "", nullptr},
        {{"CRYPT_PARAMS = 1.2.643.2.2.31.2", "PBE_PARAMS = md_gost94"}, "", nullptr},
        {{"CRYPT_PARAM = id-tc26-gost-28147-param-Z"}, "", "CRYPT_PARAM: no such setting"},
        {{"crypt_params = id-tc26-gost-28147-param-Z"}, "", "crypt_params: no such setting"},
        {{"CRYPT-PARAMS = id-tc26-gost-28147-param-Z"}, "", "CRYPT-PARAMS: no such setting"},
        {{"PBE_PARAM = md_gost12_256"}, "", "PBE_PARAM: no such setting"},
        {{"CRYPT_PARAMS = bogus"}, "", "invalid cipher param oid:.*CRYPT_PARAMS = bogus: not a"},
        {{"CRYPT_PARAMS = sha256"}, "", "invalid cipher params:.*CRYPT_PARAMS = sha256: not a"},
        {{"PBE_PARAMS = streebog256"}, "", "PBE_PARAMS = streebog256: not md_gost12_256"},
        {{"PBE_PARAMS = sha256"}, "", "invalid digest type:.*PBE_PARAMS = sha256: not"},
        {{"CRYPT_PARAMS = EMPTY"}, "", "CRYPT_PARAMS: no value"},
        {{}, "CRYPT_PARAMS=bogus ", "environment variable CRYPT_PARAMS = bogus: not a"},
        {{}, "GOST_PBE_HMAC=sha1 ", "environment variable GOST_PBE_HMAC = sha1: not"},
        // default_algorithms starts the engine while OpenSSL still reads the section.
        {{"default_algorithms = ALL", "CRYPT_PARAMS = id-tc26-gost-28147-param-Z"}, "", nullptr},
        {{"default_algorithms = ALL", "PBE_PARAMS = sha256"}, "", "PBE_PARAMS = sha256: not"},
        {{"default_algorithms = ALL", "CRYPT_PARAM = id-tc26-gost-28147-param-Z"},
         "",
         "CRYPT_PARAM: no such setting"},
    };
    for (const Case& c : cases) {
        const std::string config = engineConfig(dir, c.lines);
        const std::string output = run(std::string(c.environment) + "OPENSSL_CONF=" + config +
                                       " openssl engine -tt tvgost");
        const std::string shown =
            (c.lines.empty() ? std::string() : c.lines.back()) + c.environment;
        if (c.expected == nullptr) {
            EXPECT_NE(output.find("[ available ]"), std::string::npos) << shown << output;
            continue;
        }
        EXPECT_NE(output.find("[ unavailable ]"), std::string::npos) << shown << output;
        EXPECT_TRUE(std::regex_search(output, std::regex(c.expected))) << shown << output;
    }

    // TC26-Z from the configuration: gost89 is GnuTLS's TC26Z CFB. Misspelt, the setting is named
    // again where gost89 would otherwise go on with CryptoPro-A: OpenSSL finds the cipher by name
    // although the engine did not start.
    const Bytes key = randomBytes(32), iv = randomBytes(8), data = randomBytes(1032);
    std::ofstream(dir + "/in", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), 1032);
    const std::string encrypt = " openssl enc -engine tvgost -gost89 -K " + toHex(key) + " -iv " +
                                toHex(iv) + " -in " + dir + "/in -out " + dir + "/out";
    std::string config = engineConfig(dir, {"CRYPT_PARAMS = id-tc26-gost-28147-param-Z"});
    run("OPENSSL_CONF=" + config + encrypt);
    std::ifstream in(dir + "/out", std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}),
              gnutlsCipher(GNUTLS_CIPHER_GOST28147_TC26Z_CFB, key, iv, data));
    config = engineConfig(dir, {"CRYPT_PARAM = id-tc26-gost-28147-param-Z"});
    const p11test::RunResult misspelt = p11test::runCommand("OPENSSL_CONF=" + config + encrypt);
    EXPECT_NE(misspelt.status, 0) << misspelt.output;
    EXPECT_TRUE(std::regex_search(
        misspelt.output, std::regex("get_encryption_params:no such setting:.*CRYPT_PARAM:")))
        << misspelt.output;

    // PBE_PARAMS picks the HMAC of PKCS#8 encryption with gost89.
    run("openssl genpkey -engine " TVGOST_MODULE
        " -algorithm gost2012_256 -pkeyopt paramset:A "
        "-out " +
        dir + "/key.pem");
    config = engineConfig(dir, {"PBE_PARAMS = md_gost12_256"});
    const std::string structure =
        run("OPENSSL_CONF=" + config +
            " openssl pkcs8 -engine tvgost -topk8 -v2 gost89 -passout pass:x -in " + dir +
            "/key.pem | openssl asn1parse");
    EXPECT_NE(structure.find("HMAC GOST 34.11-2012 256 bit"), std::string::npos) << structure;
    // Given to the engine that default_algorithms (and init, which holds it running) started, a
    // PRF it cannot take stops the encryption, named, where OpenSSL would go on with HMAC-SHA256.
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{"default_algorithms = ALL", "PBE_PARAMS = sha256"},
          std::vector<std::string>{"default_algorithms = ALL", "init = 1",
                                   "PBE_PARAMS = sha256"}}) {
        config = engineConfig(dir, lines);
        const p11test::RunResult refused = p11test::runCommand(
            "OPENSSL_CONF=" + config +
            " openssl pkcs8 -engine tvgost -topk8 -v2 gost89 -passout pass:x -in " + dir +
            "/key.pem -out " + dir + "/key.p8");
        EXPECT_NE(refused.status, 0) << lines[1] << refused.output;
        EXPECT_NE(refused.output.find("PBE_PARAMS = sha256: not"), std::string::npos)
            << lines[1] << refused.output;
    }
    run("rm -rf " + dir);
}

// Asking the started engine for a setting's number changes nothing: gost89 still runs.
TEST_F(EngineTest, SettingNumberLookupLeavesTheSettingAlone) {
    ENGINE* e = ENGINE_by_id("tvgost");
    ASSERT_NE(e, nullptr);
    const Bytes key = randomBytes(32), iv = randomBytes(8), data = randomBytes(64);
    const EVP_CIPHER* gost89 = EVP_get_cipherbynid(NID_id_Gost28147_89);
    const Bytes before = encrypt(gost89, key, iv, data);
    for (const char* name : {"CRYPT_PARAMS", "PBE_PARAMS"}) {
        EXPECT_GT(
            ENGINE_ctrl(e, ENGINE_CTRL_GET_CMD_FROM_NAME, 0, const_cast<char*>(name), nullptr), 0);
    }
    EXPECT_EQ(encrypt(gost89, key, iv, data), before);
    ENGINE_free(e);
}

// A new IV alone starts a new message: meshing counts from its first byte, as a fresh context's.
TEST_F(EngineTest, NewIvStartsANewMessage) {
    const Bytes key = randomBytes(32), first = randomBytes(1000), second = randomBytes(1032);
    const Bytes iv1 = randomBytes(8), iv2 = randomBytes(8);
    const std::pair<int, gnutls_cipher_algorithm_t> cases[] = {
        {NID_id_Gost28147_89, GNUTLS_CIPHER_GOST28147_CPA_CFB},
        {NID_gost89_cnt_12, GNUTLS_CIPHER_GOST28147_TC26Z_CNT}};
    for (const auto& [nid, peer] : cases) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(
            EVP_EncryptInit_ex(ctx, EVP_get_cipherbynid(nid), nullptr, key.data(), iv1.data()), 1);
        Bytes out(second.size());
        int written = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, first.data(),
                                    static_cast<int>(first.size())),
                  1);
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv2.data()), 1);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, out.data(), &written, second.data(),
                                    static_cast<int>(second.size())),
                  1);
        EVP_CIPHER_CTX_free(ctx);
        EXPECT_EQ(out, gnutlsCipher(peer, key, iv2, second)) << nid;
    }
}

// A copied context goes on independently of its source, from the middle of a meshing section.
TEST_F(EngineTest, CopiedCipherContextsGoOnAlone) {
    const Bytes key = randomBytes(32), data = randomBytes(1500);
    for (const int nid :
         {NID_id_Gost28147_89, NID_gost89_cnt, NID_grasshopper_ctr, NID_grasshopper_cfb}) {
        const EVP_CIPHER* cipher = EVP_get_cipherbynid(nid);
        const Bytes iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
        const Bytes whole = encrypt(cipher, key, iv, data);
        EVP_CIPHER_CTX* source = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(source, cipher, nullptr, key.data(), iv.data()), 1);
        Bytes head(700);
        int written = 0;
        ASSERT_EQ(EVP_EncryptUpdate(source, head.data(), &written, data.data(), 700), 1);
        EVP_CIPHER_CTX* copy = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_CIPHER_CTX_copy(copy, source), 1);
        Bytes tail1(800), tail2(800);
        ASSERT_EQ(EVP_EncryptUpdate(source, tail1.data(), &written, data.data() + 700, 800), 1);
        EVP_CIPHER_CTX_free(source);
        ASSERT_EQ(EVP_EncryptUpdate(copy, tail2.data(), &written, data.data() + 700, 800), 1);
        EVP_CIPHER_CTX_free(copy);
        EXPECT_EQ(tail1, tail2) << nid;
        EXPECT_EQ(Bytes(whole.begin() + 700, whole.end()), tail2) << nid;
    }
}

// The S-box control picks any set of the table, each with its own box.
TEST_F(EngineTest, SboxControlMatchesLibgcrypt) {
    const Bytes key = randomBytes(32), iv = randomBytes(8), data = randomBytes(64);
    const std::pair<const char*, const char*> cases[] = {
        {"id-Gost28147-89-TestParamSet", "1.2.643.2.2.31.0"},
        {"id-Gost28147-89-CryptoPro-B-ParamSet", "1.2.643.2.2.31.2"},
        {"id-tc26-gost-28147-param-Z", "1.2.643.7.1.2.5.1.1"}};
    for (const auto& [name, oid] : cases) {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_get_cipherbynid(NID_gost89_cbc), nullptr, key.data(),
                                     iv.data()),
                  1);
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, 0x1e, 0, const_cast<char*>(name)), 1) << name;
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        Bytes ours(data.size());
        int written = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, ours.data(), &written, data.data(),
                                    static_cast<int>(data.size())),
                  1);
        // Once data has gone through, the box stays.
        EXPECT_NE(EVP_CIPHER_CTX_ctrl(ctx, 0x1e, 0, const_cast<char*>(name)), 1);
        EVP_CIPHER_CTX_free(ctx);

        gcry_cipher_hd_t h = nullptr;
        ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_GOST28147, GCRY_CIPHER_MODE_CBC, 0), 0u);
        ASSERT_EQ(gcry_cipher_ctl(h, GCRYCTL_SET_SBOX, const_cast<char*>(oid), 0), 0u);
        ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_cipher_setiv(h, iv.data(), iv.size()), 0u);
        Bytes theirs(data.size());
        ASSERT_EQ(gcry_cipher_encrypt(h, theirs.data(), theirs.size(), data.data(), data.size()),
                  0u);
        gcry_cipher_close(h);
        EXPECT_EQ(ours, theirs) << name;
    }
}

// Cipher parameters read from a CMS message or a PKCS#8 file (absent, of another type,
// undecodable, or naming a set that is not a 28147-89 one) are refused with a reason of the
// engine's own, never crash it.
TEST_F(EngineTest, UnusableCipherParametersAreRefusedNamed) {
    struct Case {
        const char* what;
        const char* der;  // the parameters' DER; null: none at all
        bool gost89Only;  // Kuznyechik takes any sequence
    };
    const Case cases[] = {{"absent", nullptr, false},
                          {"NULL", "0500", false},
                          {"an octet string", "04080001020304050607", false},
                          {"no GOST parameters", "3003020100", true},
                          {"the 34.11-94 test set",
                           "3013040800010203040506070607"
                           "2a850302021e00",
                           true},
                          {"a curve",
                           "3013040800010203040506070607"
                           "2a8503020223"
                           "01",
                           true}};
    const Bytes key = randomBytes(32);
    for (const int nid : {NID_id_Gost28147_89, NID_gost89_cbc, NID_gost89_cnt, NID_gost89_cnt_12,
                          NID_grasshopper_cbc, NID_grasshopper_ctr}) {
        const bool gost89 = nid != NID_grasshopper_cbc && nid != NID_grasshopper_ctr;
        for (const Case& c : cases) {
            if (c.gost89Only && !gost89) {
                continue;
            }
            SCOPED_TRACE(std::string(OBJ_nid2sn(nid)) + ", parameters " + c.what);
            openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
            ASSERT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_get_cipherbynid(nid), nullptr, nullptr,
                                        nullptr, 0),
                      1);
            openssl::Asn1TypePtr params(nullptr);
            if (c.der != nullptr) {
                const Bytes der = hex(c.der);
                const unsigned char* cursor = der.data();
                params.reset(d2i_ASN1_TYPE(nullptr, &cursor, static_cast<long>(der.size())));
                ASSERT_NE(params, nullptr);
            }
            ERR_clear_error();
            EXPECT_LE(EVP_CIPHER_asn1_to_param(ctx.get(), params.get()), 0);
            bool named = false;  // OpenSSL adds its own reason behind the engine's
            for (unsigned long error = ERR_get_error(); error != 0; error = ERR_get_error()) {
                named = named || ERR_GET_LIB(error) == ERR_GOST_lib();
            }
            EXPECT_TRUE(named);
            // The context still works with a key and IV of its own.
            ASSERT_EQ(
                EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), Bytes(16, 1).data(), 0),
                1);
        }
    }
}

TEST_F(EngineTest, KuznyechikModesMatchTheStandardsExamples) {
    const Bytes key = hex("8899aabbccddeeff0011223344556677fedcba98765432100123456789abcdef");
    const Bytes pt =
        hex("1122334455667700ffeeddccbbaa998800112233445566778899aabbcceeff0a"
            "112233445566778899aabbcceeff0a002233445566778899aabbcceeff0a0011");
    const Bytes ivBlock = hex("1234567890abcef0a1b2c3d4e5f00112");
    EXPECT_EQ(toHex(encrypt(EVP_get_cipherbynid(NID_grasshopper_ecb), key, {}, pt)),
              "7f679d90bebc24305a468d42b9d4edcdb429912c6e0032f9285452d76718d08b"
              "f0ca33549d247ceef3f5a5313bd4b157d0b09ccde830b9eb3a02c4c5aa8ada98");
    const std::string ctr =
        "f195d8bec10ed1dbd57b5fa240bda1b885eee733f6a13e5df33ce4b33c45dee4"
        "a5eae88be6356ed3d5e877f13564a3a5cb91fab1f20cbab6d1c6d15820bdba73";
    EXPECT_EQ(
        toHex(encrypt(EVP_get_cipherbynid(NID_grasshopper_ctr), key, hex("1234567890abcef0"), pt)),
        ctr);
    // The keystream continues across calls: 20 then 12 then 32 bytes give the same result.
    EXPECT_EQ(toHex(encrypt(EVP_get_cipherbynid(NID_grasshopper_ctr), key, hex("1234567890abcef0"),
                            pt, {20, 12})),
              ctr);
    // With a one-block register, OFB and CFB agree with the standard's first block.
    const Bytes first(pt.begin(), pt.begin() + 16);
    for (const int nid : {NID_grasshopper_ofb, NID_grasshopper_cfb}) {
        EXPECT_EQ(toHex(encrypt(EVP_get_cipherbynid(nid), key, ivBlock, first)),
                  "81800a59b1842b24ff1f795e897abd95");
    }
    EXPECT_EQ(toHex(encrypt(EVP_get_cipherbynid(NID_grasshopper_cbc), key, ivBlock, first)),
              "689972d4a085fa4d90e52e3d6d7dcc27");
    const Bytes data = randomBytes(100);
    for (const int nid : {NID_grasshopper_ofb, NID_grasshopper_cfb, NID_grasshopper_ctr}) {
        const EVP_CIPHER* cipher = EVP_get_cipherbynid(nid);
        const Bytes iv = randomBytes(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
        const Bytes once = encrypt(cipher, key, iv, data);
        EXPECT_EQ(encrypt(cipher, key, iv, data, {1, 15, 17, 33}), once) << nid;
        EXPECT_EQ(encrypt(cipher, key, iv, once, {7}, true), data) << nid;
    }
}

TEST_F(EngineTest, MacsEqualGnutlsAndLibgcrypt) {
    for (const size_t size : {0u, 1u, 5u, 8u, 9u, 1032u, 5000u}) {
        const Bytes key = randomBytes(32), data = randomBytes(size);
        gnutls_hmac_hd_t mac;
        ASSERT_EQ(gnutls_hmac_init(&mac, GNUTLS_MAC_GOST28147_TC26Z_IMIT, key.data(), key.size()),
                  0);
        gnutls_hmac(mac, data.data(), data.size());
        Bytes gnutls(4);
        gnutls_hmac_deinit(mac, gnutls.data());
        EXPECT_EQ(engineMac(NID_gost_mac_12, key, data), gnutls) << size;

        if (size > 1024) {
            continue;  // libgcrypt's MAC has no CryptoPro key meshing; GnuTLS above covers it
        }
        gcry_mac_hd_t gmac;
        ASSERT_EQ(gcry_mac_open(&gmac, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
        ASSERT_EQ(gcry_mac_setkey(gmac, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_mac_ctl(gmac, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.1"), 0),
                  0u);
        gcry_mac_write(gmac, data.data(), data.size());
        Bytes gcrypt(4);
        size_t gcryptLen = gcrypt.size();
        gcry_mac_read(gmac, gcrypt.data(), &gcryptLen);
        gcry_mac_close(gmac);
        EXPECT_EQ(engineMac(NID_id_Gost28147_89_MAC, key, data), gcrypt) << size;
    }
}

// A keyed MAC context moved to another digest, after its final or straight away, serves that
// digest: the Streebog-256 vector M1, or the other MAC as a fresh context gives it.
TEST_F(EngineTest, ReusedMacContextServesAnotherDigest) {
    const Bytes key = randomBytes(32);
    const std::string m1 = "012345678901234567890123456789012345678901234567890123456789012";
    const Bytes streebogM1 =
        hex("9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500");
    for (const int mac : {NID_gost_mac_12, NID_id_Gost28147_89_MAC}) {
        const int otherMac = mac == NID_gost_mac_12 ? NID_id_Gost28147_89_MAC : NID_gost_mac_12;
        const Bytes message(m1.begin(), m1.end());
        for (const bool finished : {true, false}) {
            for (const int next : {NID_id_GostR3411_2012_256, otherMac}) {
                SCOPED_TRACE(std::string(OBJ_nid2sn(mac)) + " then " + OBJ_nid2sn(next) +
                             (finished ? " after the final" : " without a final"));
                EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(mac), nullptr), 1);
                ASSERT_EQ(
                    EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_SET_KEY, 32, const_cast<uint8_t*>(key.data())),
                    1);
                ASSERT_EQ(EVP_DigestUpdate(ctx, message.data(), message.size()), 1);
                uint8_t out[64];
                unsigned int length = 0;
                if (finished) {
                    ASSERT_EQ(EVP_DigestFinal_ex(ctx, out, &length), 1);
                }
                ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(next), nullptr), 1);
                if (next == otherMac) {
                    ASSERT_EQ(EVP_MD_CTX_ctrl(ctx, EVP_MD_CTRL_SET_KEY, 32,
                                              const_cast<uint8_t*>(key.data())),
                              1);
                }
                ASSERT_EQ(EVP_DigestUpdate(ctx, message.data(), message.size()), 1);
                ASSERT_EQ(EVP_DigestFinal_ex(ctx, out, &length), 1);
                EVP_MD_CTX_free(ctx);
                const Bytes expected =
                    next == otherMac ? engineMac(otherMac, key, message) : streebogM1;
                EXPECT_EQ(Bytes(out, out + length), expected);
            }
        }
    }
}

// A context its caller flagged EVP_MD_CTX_FLAG_NO_INIT gets no data from OpenSSL: the steps refuse
// instead of crashing.
TEST_F(EngineTest, ContextWithoutDataRefusesTheSteps) {
    for (const int nid : {NID_id_GostR3411_2012_256, NID_id_GostR3411_94, NID_gost_mac_12,
                          NID_id_Gost28147_89_MAC}) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_NO_INIT);
        ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_get_digestbynid(nid), nullptr), 1);
        // OpenSSL's own steps would not reach the engine (or, at the final, wipe the missing
        // data after it): call the engine's callbacks.
        const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
        const uint8_t data[16] = {};
        uint8_t out[64];
        ERR_clear_error();
        EXPECT_EQ(EVP_MD_meth_get_update(md)(ctx, data, sizeof data), 0) << OBJ_nid2sn(nid);
        EXPECT_NE(ERR_peek_last_error(), 0u);
        ERR_clear_error();
        EXPECT_EQ(EVP_MD_meth_get_final(md)(ctx, out), 0) << OBJ_nid2sn(nid);
        EXPECT_NE(ERR_peek_last_error(), 0u);
        EVP_MD_CTX_free(ctx);
    }
}

TEST_F(EngineTest, MacKeyTextControls) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_gost_mac_12, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    for (const char* bad : {"9", "0", "4x"}) {
        ERR_clear_error();
        EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "size", bad), 0) << bad;
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        EXPECT_STREQ(reason != nullptr ? reason : "", "invalid mac size") << bad;
    }
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "size", "8"), 1);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "hexkey", "0011"), 0);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "1.2.3.4"), 0);
    EXPECT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "paramset", "id-tc26-gost-28147-param-Z"), 1);
    EVP_PKEY_CTX_free(ctx);
}

// Generated MAC keys carry their own type, so the command line's gost-mac-12 uses the TC26-Z box
// (GnuTLS's IMIT) and gost-mac the CryptoPro-A one.
TEST_F(EngineTest, CommandLineMacKeysKeepTheirType) {
    for (const int nid : {NID_id_Gost28147_89_MAC, NID_gost_mac_12}) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(nid, nullptr);
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_ctrl_str(ctx, "hexkey", std::string(64, '7').c_str()), 1);
        EVP_PKEY* key = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
        EXPECT_EQ(EVP_PKEY_get_id(key), nid);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(ctx);
    }
    const std::string dir = gosttest::makeTestFolder("tvgost-mac");
    for (const size_t size : {5u, 8u, 1032u}) {
        const Bytes key = randomBytes(32), data = randomBytes(size);
        const std::string file = dir + "/data";
        FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(data.data(), 1, data.size(), out);
        std::fclose(out);
        auto cli = [&](const std::string& mac) {
            const std::string text =
                run("openssl dgst -engine " TVGOST_MODULE " -mac " + mac +
                    " -macopt hexkey:" + toHex(key) + " " + file + " 2>/dev/null");
            const size_t at = text.find(")= ");
            return at == std::string::npos ? text : text.substr(at + 3, 8);
        };
        Bytes gnutls(4);
        ASSERT_EQ(gnutls_hmac_fast(GNUTLS_MAC_GOST28147_TC26Z_IMIT, key.data(), key.size(),
                                   data.data(), data.size(), gnutls.data()),
                  0);
        EXPECT_EQ(cli("gost-mac-12"), toHex(gnutls)) << size;
        EXPECT_EQ(cli("gost-mac"), toHex(engineMac(NID_id_Gost28147_89_MAC, key, data))) << size;
        // The test set, which has no key meshing, is libgcrypt's at any length.
        gcry_mac_hd_t gmac = nullptr;
        ASSERT_EQ(gcry_mac_open(&gmac, GCRY_MAC_GOST28147_IMIT, 0, nullptr), 0u);
        ASSERT_EQ(gcry_mac_setkey(gmac, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_mac_ctl(gmac, GCRYCTL_SET_SBOX, const_cast<char*>("1.2.643.2.2.31.0"), 0),
                  0u);
        gcry_mac_write(gmac, data.data(), data.size());
        Bytes gcrypt(4);
        size_t gcryptLength = gcrypt.size();
        gcry_mac_read(gmac, gcrypt.data(), &gcryptLength);
        gcry_mac_close(gmac);
        EXPECT_EQ(cli("gost-mac -macopt paramset:id-Gost28147-89-TestParamSet"), toHex(gcrypt))
            << size;
    }
    run("rm -rf " + dir);
}

// The S/MIME writer asks the digest for its MIC algorithm without a context.
TEST_F(EngineTest, SmimeSignatureNamesTheMicalg) {
    const std::pair<int, const char*> digests[] = {
        {NID_id_GostR3411_2012_256, "gostr3411-2012-256"},
        {NID_id_GostR3411_2012_512, "gostr3411-2012-512"}};
    for (const auto& [nid, micalg] : digests) {
        char* name = nullptr;
        ASSERT_EQ(
            EVP_MD_meth_get_ctrl(EVP_get_digestbynid(nid))(nullptr, EVP_MD_CTRL_MICALG, 0, &name),
            1);
        EXPECT_STREQ(name, micalg);
        OPENSSL_free(name);
    }
    const std::string dir = gosttest::makeTestFolder("tvgost-smime");
    const std::string engine = "-engine " TVGOST_MODULE " ";
    run("echo 'a signed document' > " + dir + "/doc");
    for (const char* bits : {"256", "512"}) {
        const std::string key = dir + "/k" + bits, cert = dir + "/c" + bits,
                          smime = dir + "/s" + bits;
        run("openssl req -x509 " + engine + "-newkey gost2012_" + bits +
            " -pkeyopt paramset:A -nodes -keyout " + key + " -out " + cert + " -subj /CN=signer");
        run("openssl cms -sign " + engine + "-in " + dir + "/doc -signer " + cert + " -inkey " +
            key + " -out " + smime);
        EXPECT_NE(run("cat " + smime).find(std::string("micalg=\"gostr3411-2012-") + bits + "\""),
                  std::string::npos)
            << bits;
        const std::string verified =
            run("openssl cms -verify " + engine + "-in " + smime + " -CAfile " + cert);
        EXPECT_NE(verified.find("a signed document"), std::string::npos) << verified;
        EXPECT_NE(verified.find("Verification successful"), std::string::npos) << verified;
    }
    run("rm -rf " + dir);
}

TEST_F(EngineTest, CerttoolKeysPrintThroughTheEngine) {
    const std::string dir = gosttest::makeTestFolder("tvgost");
    struct Case {
        const char* type;
        const char* parameterSet;
    };
    const Case cases[] = {{"gost01", "id-GostR3410-2001-CryptoPro-A-ParamSet"},
                          {"gost12-256", "id-GostR3410-2001-CryptoPro-A-ParamSet"},
                          {"gost12-512", "GOST R 34.10-2012 (512 bit) ParamSet A"}};
    for (const Case& c : cases) {
        const std::string key = dir + "/" + c.type + ".pem";
        run(std::string("certtool --generate-privkey --key-type=") + c.type + " --outfile " + key);
        const std::string text =
            run("openssl pkey -engine " TVGOST_MODULE " -in " + key + " -text -noout");
        EXPECT_NE(text.find("Private key: "), std::string::npos) << text;
        EXPECT_NE(text.find("   X:"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Parameter set: ") + c.parameterSet), std::string::npos)
            << text;
        // The public key we write reads back in certtool with the same value (certtool writes
        // a digest set for 512-bit keys too, where the profile writes none).
        const std::string pub = dir + "/" + c.type + ".pub";
        run("openssl pkey -engine " TVGOST_MODULE " -in " + key + " -pubout -out " + pub);
        const std::string ours =
            run("certtool --pubkey-info --infile " + pub + " --outder | xxd -p | tr -d '\\n'");
        const std::string theirs = run("certtool --pubkey-info --load-privkey " + key +
                                       " --outder | xxd -p | tr -d '\\n'");
        EXPECT_FALSE(ours.empty()) << c.type;
        EXPECT_EQ(ours, theirs) << c.type;
    }
    // certtool drops the zero top byte of the little-endian scalar: one key in 256 is 31 bytes.
    const std::string shortKey = dir + "/short.pem";
    run("printf '%s\\n' '-----BEGIN PRIVATE KEY-----' "
        "'MEcCAQAwHwYIKoUDBwEBAQEwEwYHKoUDAgIjAQYIKoUDBwEBAgIEIQQfiKsXaDOY' "
        "'G4oevLTcIvxzA7fbg8IjjBzx25JgL0s8SQ==' '-----END PRIVATE KEY-----' > " +
        shortKey);
    const std::string text =
        run("openssl pkey -engine " TVGOST_MODULE " -in " + shortKey + " -text -noout");
    EXPECT_NE(
        text.find("Private key: 493C4B2F6092DBF11C8C23C283DBB70373FC22DCB4BC1E8A1B98336817AB88"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("80B8580E0020E36864BB499F2562ACE87BF75AF0ECA40333DF8468619835"
                        "13F5"),
              std::string::npos)
        << text;
    // A short string whose length lies (31 said, 32 follow) is no key.
    run("printf '%s\\n' '-----BEGIN PRIVATE KEY-----' "
        "'MEgCAQAwHwYIKoUDBwEBAQEwEwYHKoUDAgIjAQYIKoUDBwEBAgIEIgQfbFq3QRtL' "
        "'SUv4JoYvjqHzVln2GHD1CAKuoKnZYt0fKgE=' '-----END PRIVATE KEY-----' > " +
        shortKey);
    EXPECT_NE(run("openssl pkey -engine " TVGOST_MODULE " -in " + shortKey + " -noout")
                  .find("Could not read key"),
              std::string::npos);
    run("rm -rf " + dir);
}
