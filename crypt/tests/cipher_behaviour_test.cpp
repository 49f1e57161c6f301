// Behaviour of the cipher and MAC calls at their edges: argument and state checks, key-change
// boundaries, buffer overlap and the MAC length convention.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace tvtest;

namespace {

// One init attempt: the cipher id, the mode parameters, the key length passed to init, and the
// return code init must give.
struct InitCase {
    const char* name;
    int alg;
    tv_crypt_mode_params params;
    size_t keyLength;
    int expected;
};

// 64 bytes, the longest IV the init cases accept ("iv above 64" refuses 65). Only the first 12
// bytes are set; the rest are zero.
const uint8_t kIv[64] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xab, 0xcd, 0xef, 0x11, 0x22, 0x33, 0x44};
// Only the top bit of the first byte is set. The MGM case passes it as a nonce that init must
// refuse.
const uint8_t kNonceHigh[16] = {0x80};

// Builds mode parameters. A zero ivLength passes a null IV pointer, so the ECB cases and "cbc
// without iv" send no IV at all. By default there is no key change, and section and segment are 0.
tv_crypt_mode_params mode(int m, size_t ivLength, int change = TV_CRYPT_KEY_CHANGE_NONE,
                          size_t section = 0, size_t segment = 0, const uint8_t* iv = kIv) {
    tv_crypt_mode_params p{};
    p.mode = m;
    p.key_change = change;
    p.section_size = section;
    p.segment_size = segment;
    p.iv = ivLength != 0 ? iv : nullptr;
    p.iv_length = ivLength;
    return p;
}

// Runs a fresh encrypt init on every call, so one object serves several runs. Each piece is
// encrypted from the running offset of data into the same offset of out. The pieces must add up to
// data.size(), and a zero-length piece is allowed.
Bytes encryptPieces(tv_crypt_cipher* c, const Bytes& key, const tv_crypt_mode_params& p,
                    const Bytes& data, const std::vector<size_t>& pieces) {
    EXPECT_EQ(tv_crypt_cipher_encrypt_init(c, key.data(), key.size(), &p), TV_CRYPT_OK);
    Bytes out(data.size());
    size_t done = 0;
    for (const size_t piece : pieces) {
        EXPECT_EQ(tv_crypt_cipher_encrypt(c, data.data() + done, out.data() + done, piece),
                  TV_CRYPT_OK);
        done += piece;
    }
    return out;
}

}  // namespace

TEST(CipherBehaviour, InitChecks) {
    auto ctx = makeContext();
    // For alg 48, CTR takes an 8-byte IV and refuses 16, and CBC needs a non-empty IV that is a
    // whole number of blocks, so 24 fails. Mode 7 is the only case expecting UNSUPPORTED_MODE;
    // every other bad parameter expects INVALID_ARGUMENT.
    const InitCase cases[] = {
        {"ecb magma", 32, mode(TV_CRYPT_MODE_ECB, 0), 32, TV_CRYPT_OK},
        {"short key", 32, mode(TV_CRYPT_MODE_ECB, 0), 31, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"ctr kuznyechik 16-byte iv", 48, mode(TV_CRYPT_MODE_CTR, 16), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"ctr kuznyechik 8-byte iv", 48, mode(TV_CRYPT_MODE_CTR, 8), 32, TV_CRYPT_OK},
        {"cbc without iv", 48, mode(TV_CRYPT_MODE_CBC, 0), 32, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"cbc iv not a block multiple", 48, mode(TV_CRYPT_MODE_CBC, 24), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"iv above 64", 48, mode(TV_CRYPT_MODE_OFB, 65), 32, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"cfb register shorter than a block", 48, mode(TV_CRYPT_MODE_CFB, 8), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"gost89 section 2048 default kind", 16,
         mode(TV_CRYPT_MODE_CNT, 8, TV_CRYPT_KEY_CHANGE_DEFAULT, 2048), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"gost89 acpkm", 16, mode(TV_CRYPT_MODE_CTR, 4, TV_CRYPT_KEY_CHANGE_ACPKM), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"gost89 segment 4", 16, mode(TV_CRYPT_MODE_CFB, 8, TV_CRYPT_KEY_CHANGE_NONE, 0, 4), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"acpkm outside ctr", 48, mode(TV_CRYPT_MODE_OFB, 16, TV_CRYPT_KEY_CHANGE_ACPKM), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"acpkm section not a block multiple", 48,
         mode(TV_CRYPT_MODE_CTR, 8, TV_CRYPT_KEY_CHANGE_ACPKM, 100), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"cnt for kuznyechik", 48, mode(TV_CRYPT_MODE_CNT, 8), 32, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"mgm nonce top bit", 48,
         mode(TV_CRYPT_MODE_MGM, 16, TV_CRYPT_KEY_CHANGE_NONE, 0, 0, kNonceHigh), 32,
         TV_CRYPT_ERR_INVALID_ARGUMENT},
        {"mgm", 48, mode(TV_CRYPT_MODE_MGM, 16), 32, TV_CRYPT_OK},
        {"mode 7", 48, mode(7, 8), 32, TV_CRYPT_ERR_UNSUPPORTED_MODE},
    };
    const Bytes key(32, 0x42);
    // Each case gets a fresh cipher, so no case sees the state an earlier one left behind.
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto cipher = makeCipher(ctx.get(), c.alg);
        EXPECT_EQ(tv_crypt_cipher_encrypt_init(cipher.get(), key.data(), c.keyLength, &c.params),
                  c.expected);
        if (c.expected != TV_CRYPT_OK) {
            // A failed init leaves nothing usable behind.
            uint8_t b[16] = {};
            EXPECT_EQ(tv_crypt_cipher_encrypt_inplace(cipher.get(), b, 16),
                      TV_CRYPT_ERR_NOT_INITIALIZED);
        }
    }
}

TEST(CipherBehaviour, ObjectChecks) {
    auto ctx = makeContext();
    // A context made with false makes cipher_new fail with RNG_NOT_SET, even for id 48, which
    // works on ctx.
    auto noRng = makeContext(false);
    tv_crypt_cipher* c = nullptr;
    EXPECT_EQ(tv_crypt_cipher_new(noRng.get(), 48, &c), TV_CRYPT_ERR_RNG_NOT_SET);
    // Ids 33 and 22 are refused as unsupported algorithms.
    EXPECT_EQ(tv_crypt_cipher_new(ctx.get(), 33, &c), TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
    EXPECT_EQ(tv_crypt_cipher_new(ctx.get(), 22, &c), TV_CRYPT_ERR_UNSUPPORTED_ALGORITHM);
    EXPECT_EQ(tv_crypt_cipher_new(ctx.get(), 48, nullptr), TV_CRYPT_ERR_INVALID_ARGUMENT);
    auto cipher = makeCipher(ctx.get(), 32);
    tv_crypt_cipher* same = cipher.get();
    // dup refuses a destination that already holds the source's own handle.
    EXPECT_EQ(tv_crypt_cipher_dup(cipher.get(), &same), TV_CRYPT_ERR_INVALID_ARGUMENT);

    // 32 bytes, so the two 16-byte halves serve as separate input and output buffers.
    uint8_t buffer[32] = {};
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), buffer, buffer + 16, 16),
              TV_CRYPT_ERR_NOT_INITIALIZED);
    const Bytes key(32, 7);
    const tv_crypt_mode_params ecb = mode(TV_CRYPT_MODE_ECB, 0);
    ASSERT_EQ(tv_crypt_cipher_encrypt_init(cipher.get(), key.data(), 32, &ecb), TV_CRYPT_OK);
    // Init fixes the direction: after an encrypt init, decrypt reports NOT_INITIALIZED.
    EXPECT_EQ(tv_crypt_cipher_decrypt(cipher.get(), buffer, buffer + 16, 16),
              TV_CRYPT_ERR_NOT_INITIALIZED);
    // ECB has no padding here, so 15 bytes, not a whole block, is refused with NOT_PADDED.
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), buffer, buffer + 16, 15),
              TV_CRYPT_ERR_NOT_PADDED);
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), buffer, buffer + 16, 16), TV_CRYPT_OK);
    // encrypt refuses input and output that coincide, and also an 8-byte partial overlap; in-place
    // work goes through encrypt_inplace instead.
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), buffer, buffer, 16),
              TV_CRYPT_ERR_OVERLAPPING_BUFFERS);
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), buffer, buffer + 8, 16),
              TV_CRYPT_ERR_OVERLAPPING_BUFFERS);
    EXPECT_EQ(tv_crypt_cipher_encrypt_inplace(cipher.get(), buffer, 16), TV_CRYPT_OK);
    // A null input is fine for zero bytes but refused for 8.
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), nullptr, buffer, 0), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_cipher_encrypt(cipher.get(), nullptr, buffer, 8),
              TV_CRYPT_ERR_INVALID_ARGUMENT);
    // Reset drops the key state, so the same object needs a new init before it can encrypt again.
    EXPECT_EQ(tv_crypt_cipher_reset(cipher.get()), TV_CRYPT_OK);
    EXPECT_EQ(tv_crypt_cipher_encrypt_inplace(cipher.get(), buffer, 16),
              TV_CRYPT_ERR_NOT_INITIALIZED);
}

// The key changes at exactly the section boundary, also when a call ends there; a stream that is
// cut anywhere gives the same output as one call.
TEST(CipherBehaviour, KeyChangeBoundaries) {
    auto ctx = makeContext();
    // A fixed seed makes the keys and data the same on every run.
    std::mt19937 rng(5);
    struct Case {
        const char* name;
        int alg;
        tv_crypt_mode_params params;
        size_t section;
    };
    // The gost89 cases set DEFAULT with section 0 and expect the change at 1024. The CFB, OFB and
    // MGM cases have no key change, so for them the checks come down to cut-invariance and
    // matching the plain mode throughout.
    const Case cases[] = {
        {"kuznyechik ctr-acpkm", 48, mode(TV_CRYPT_MODE_CTR, 8, TV_CRYPT_KEY_CHANGE_ACPKM), 4096},
        {"magma ctr-acpkm section 64", 32,
         mode(TV_CRYPT_MODE_CTR, 4, TV_CRYPT_KEY_CHANGE_ACPKM, 64), 64},
        {"gost89 cnt meshing", 17, mode(TV_CRYPT_MODE_CNT, 8, TV_CRYPT_KEY_CHANGE_DEFAULT), 1024},
        {"gost89 cbc meshing", 18, mode(TV_CRYPT_MODE_CBC, 8, TV_CRYPT_KEY_CHANGE_DEFAULT), 1024},
        {"kuznyechik cfb segment 5", 48,
         mode(TV_CRYPT_MODE_CFB, 21, TV_CRYPT_KEY_CHANGE_NONE, 0, 5), 4096},
        {"magma ofb long register", 32, mode(TV_CRYPT_MODE_OFB, 24), 1024},
        {"kuznyechik mgm", 48, mode(TV_CRYPT_MODE_MGM, 16), 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes key = randomBytes(32, rng);
        // Two sections plus 24 bytes: section 64 gives 152 bytes.
        const Bytes data = randomBytes(2 * c.section + 24, rng);
        auto cipher = makeCipher(ctx.get(), c.alg);
        const Bytes whole = encryptPieces(cipher.get(), key, c.params, data, {data.size()});
        // Cuts exactly at the boundary with an empty call between: 64, 0 and 88 for section 64.
        EXPECT_EQ(whole,
                  encryptPieces(cipher.get(), key, c.params, data, {c.section, 0, c.section + 24}));
        // The 16-byte middle call straddles the boundary by 8 bytes on each side: 56, 16 and 80
        // for section 64. For section 1024 every piece is a multiple of 8, which the CBC case
        // needs.
        EXPECT_EQ(whole, encryptPieces(cipher.get(), key, c.params, data,
                                       {c.section - 8, 16, c.section + 16}));
        // Before the first boundary the output is that of the plain mode.
        tv_crypt_mode_params plain = c.params;
        // The same mode and IV without key change is the reference output.
        plain.key_change = TV_CRYPT_KEY_CHANGE_NONE;
        plain.section_size = 0;
        const Bytes unchanged = encryptPieces(cipher.get(), key, plain, data, {data.size()});
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + long(c.section), unchanged.begin()));
        // Cases with a key change must differ from the reference after the boundary; cases without
        // one must match it all the way.
        const bool changes = c.params.key_change != TV_CRYPT_KEY_CHANGE_NONE;
        EXPECT_EQ(changes, !std::equal(whole.begin() + long(c.section), whole.end(),
                                       unchanged.begin() + long(c.section)));
        tv_crypt_mode_params dec = c.params;
        // Decryption with the same parameters, in one call, must restore the original data.
        ASSERT_EQ(tv_crypt_cipher_decrypt_init(cipher.get(), key.data(), 32, &dec), TV_CRYPT_OK);
        Bytes back = whole;
        ASSERT_EQ(tv_crypt_cipher_decrypt_inplace(cipher.get(), back.data(), back.size()),
                  TV_CRYPT_OK);
        EXPECT_EQ(back, data);
    }
}

TEST(MacBehaviour, LengthConventionAndChecks) {
    auto ctx = makeContext();
    const Bytes key(32, 0x11);
    auto c = makeCipher(ctx.get(), 48);
    tv_crypt_mac_params p{};
    uint8_t out[32];
    size_t length = 32;
    // Before init, both update and final report NOT_INITIALIZED.
    EXPECT_EQ(tv_crypt_mac_update(c.get(), out, 1), TV_CRYPT_ERR_NOT_INITIALIZED);
    EXPECT_EQ(tv_crypt_mac_final(c.get(), out, &length), TV_CRYPT_ERR_NOT_INITIALIZED);
    // All-zero parameters, so kind is 0; init takes them with a 32-byte key.
    ASSERT_EQ(tv_crypt_mac_init(c.get(), key.data(), 32, &p), TV_CRYPT_OK);
    // A null out is a size query: it returns OK and sets length to the 16-byte tag size of alg 48.
    EXPECT_EQ(tv_crypt_mac_final(c.get(), nullptr, &length), TV_CRYPT_OK);
    EXPECT_EQ(length, 16u);
    length = 0;
    // A zero length gets INVALID_LENGTH with the needed length written back. The session stays
    // open, because the next final still succeeds.
    EXPECT_EQ(tv_crypt_mac_final(c.get(), out, &length), TV_CRYPT_ERR_INVALID_LENGTH);
    EXPECT_EQ(length, 16u);
    length = 32;
    // A larger buffer is accepted, and length reports the 16 bytes actually written.
    EXPECT_EQ(tv_crypt_mac_final(c.get(), out, &length), TV_CRYPT_OK);
    EXPECT_EQ(length, 16u);
    // A successful final ends the session, so further updates need a new init.
    EXPECT_EQ(tv_crypt_mac_update(c.get(), out, 1), TV_CRYPT_ERR_NOT_INITIALIZED);

    struct Case {
        int alg;
        tv_crypt_mac_params params;
        int expected;
    };
    const uint8_t iv[8] = {};
    // The accepted OMAC_ACPKM cases set the third field to 2 × (32 + n): 96 for alg 48 and 80 for
    // alg 32. The refused 100 and 96 are not multiples of 48 and 40, and 12 is not a multiple of
    // 8.
    const Case cases[] = {
        {48, {TV_CRYPT_MAC_OMAC_ACPKM, 32, 96, nullptr, 0}, TV_CRYPT_OK},
        {48, {TV_CRYPT_MAC_OMAC_ACPKM, 32, 100, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {32, {TV_CRYPT_MAC_OMAC_ACPKM, 16, 80, nullptr, 0}, TV_CRYPT_OK},
        {32, {TV_CRYPT_MAC_OMAC_ACPKM, 16, 96, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {32, {TV_CRYPT_MAC_OMAC_ACPKM, 12, 80, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {16, {TV_CRYPT_MAC_OMAC_ACPKM, 16, 80, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {16, {TV_CRYPT_MAC_DEFAULT, 2048, 0, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {16, {TV_CRYPT_MAC_DEFAULT, 0, 0, iv, 4}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {16, {TV_CRYPT_MAC_DEFAULT, 0, 0, nullptr, 8}, TV_CRYPT_ERR_INVALID_ARGUMENT},
        {16, {2, 0, 0, nullptr, 0}, TV_CRYPT_ERR_INVALID_ARGUMENT},
    };
    for (const Case& k : cases) {
        // Each case uses a fresh cipher, and a failure message names the alg.
        auto m = makeCipher(ctx.get(), k.alg);
        EXPECT_EQ(tv_crypt_mac_init(m.get(), key.data(), 32, &k.params), k.expected) << k.alg;
    }
}

// The imitovstavka of a message of one block or less runs a zero block after it; an empty message
// runs no block and gives the starting value.
TEST(MacBehaviour, ImitShortMessages) {
    auto ctx = makeContext();
    const Bytes key(32, 0x5c);
    // Imitovstavka without key change and without an IV.
    tv_crypt_mac_params p{TV_CRYPT_MAC_NO_KEY_CHANGE, 0, 0, nullptr, 0};
    auto mac = [&](const Bytes& msg) {
        auto c = makeCipher(ctx.get(), 16);
        EXPECT_EQ(tv_crypt_mac_init(c.get(), key.data(), 32, &p), TV_CRYPT_OK);
        EXPECT_EQ(tv_crypt_mac_update(c.get(), msg.data(), msg.size()), TV_CRYPT_OK);
        uint8_t out[4];
        size_t length = 4;
        EXPECT_EQ(tv_crypt_mac_final(c.get(), out, &length), TV_CRYPT_OK);
        return Bytes(out, out + 4);
    };
    // An empty message gives four zero bytes.
    EXPECT_EQ(mac({}), Bytes(4, 0));
    // A 3-byte message gives the same tag as its zero-padded 8-byte form, so short input is padded
    // with zeros.
    EXPECT_EQ(mac({1, 2, 3}), mac({1, 2, 3, 0, 0, 0, 0, 0}));
    // One full block gives the same tag as that block followed by a zero block.
    EXPECT_EQ(mac(Bytes(8, 9)), mac(Bytes{9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Nine bytes exceed one block, so no extra zero block runs, and the tag differs from that of
    // the same bytes padded with 15 zeros to three blocks.
    EXPECT_NE(mac(Bytes(9, 9)),
              mac(Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// OMAC-ACPKM: the tag does not depend on how the message is cut, across master steps.
TEST(MacBehaviour, OmacAcpkmSplitInvariant) {
    auto ctx = makeContext();
    std::mt19937 rng(3);
    for (const int alg : {32, 48}) {
        const size_t n = alg == 48 ? 16 : 8;
        // The second field is 2n and the third 2 × (32 + n): 16 and 80 for alg 32, 32 and 96 for
        // alg 48. The 7n + 3 byte message (59 or 115 bytes) is cut in many ways.
        tv_crypt_mac_params p{TV_CRYPT_MAC_OMAC_ACPKM, 2 * n, (32 + n) * 2, nullptr, 0};
        const Bytes key = randomBytes(32, rng);
        const Bytes msg = randomBytes(7 * n + 3, rng);
        Bytes first;
        for (const auto& pieces : splittings(msg.size(), rng)) {
            auto c = makeCipher(ctx.get(), alg);
            ASSERT_EQ(tv_crypt_mac_init(c.get(), key.data(), 32, &p), TV_CRYPT_OK);
            size_t done = 0;
            for (const size_t piece : pieces) {
                ASSERT_EQ(tv_crypt_mac_update(c.get(), msg.data() + done, piece), TV_CRYPT_OK);
                done += piece;
            }
            uint8_t out[16];
            size_t length = n;
            ASSERT_EQ(tv_crypt_mac_final(c.get(), out, &length), TV_CRYPT_OK);
            const Bytes tag(out, out + n);
            // The first splitting's tag is the reference that every other splitting must
            // reproduce.
            if (first.empty()) {
                first = tag;
            }
            EXPECT_EQ(tag, first);
        }
    }
}
