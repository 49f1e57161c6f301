// Known-answer driver for the block cipher modes and the MACs: every vector of the data files is
// run in one call, in every split, in place, through a copy made mid-stream, and backwards.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace tvtest;

namespace {

// Maps a vector record onto mode parameters. key_change falls back to no key change when the
// record lacks it. An empty IV or AAD becomes a null pointer with length 0.
tv_crypt_mode_params modeParams(const Record& r, const Bytes& iv, const Bytes& aad) {
    tv_crypt_mode_params p{};
    p.mode = int(num(r, "mode"));
    p.key_change = int(num(r, "key_change", TV_CRYPT_KEY_CHANGE_NONE));
    p.section_size = size_t(num(r, "section"));
    p.segment_size = size_t(num(r, "segment"));
    p.iv = iv.empty() ? nullptr : iv.data();
    p.iv_length = iv.size();
    p.aad = aad.empty() ? nullptr : aad.data();
    p.aad_length = aad.size();
    return p;
}

// Runs the cipher over `in` in the pieces given; ECB and CBC pieces are rounded to whole blocks.
Bytes runPieces(tv_crypt_cipher* c, const Bytes& in, const std::vector<size_t>& pieces,
                bool encrypt, size_t quantum) {
    Bytes out(in.size());
    size_t done = 0;
    for (size_t piece : pieces) {
        // Rounds each piece down to the quantum; with an 8-byte quantum, a piece of 13 sends 8.
        piece -= piece % quantum;
        const int rc = encrypt
                           ? tv_crypt_cipher_encrypt(c, in.data() + done, out.data() + done, piece)
                           : tv_crypt_cipher_decrypt(c, in.data() + done, out.data() + done, piece);
        EXPECT_EQ(rc, TV_CRYPT_OK);
        done += piece;
    }
    // Whatever the rounded pieces left over goes in one last call. With pieces 5 and 11 and
    // quantum 8, the calls are 0, 8 and then the remaining bytes, so every split still covers the
    // whole input.
    const size_t rest = in.size() - done;
    if (rest > 0) {
        const int rc = encrypt
                           ? tv_crypt_cipher_encrypt(c, in.data() + done, out.data() + done, rest)
                           : tv_crypt_cipher_decrypt(c, in.data() + done, out.data() + done, rest);
        EXPECT_EQ(rc, TV_CRYPT_OK);
    }
    return out;
}

}  // namespace

TEST(CipherVectors, AllModesAllSplits) {
    auto ctx = makeContext();
    std::mt19937 rng(7);
    const auto vectors = readVectors("cipher_vectors.txt");
    ASSERT_FALSE(vectors.empty());
    for (const Record& r : vectors) {
        SCOPED_TRACE(r.at("source"));
        const int alg = int(num(r, "alg"));
        const Bytes key = bytes(r, "key");
        const Bytes iv = bytes(r, "iv");
        const Bytes pt = bytes(r, "pt");
        const Bytes ct = bytes(r, "ct");
        const Bytes aad = bytes(r, "aad");
        const tv_crypt_mode_params p = modeParams(r, iv, aad);
        // ECB and CBC need whole blocks per call (16 bytes for alg 48, else 8); other modes accept
        // single bytes.
        const size_t quantum =
            (p.mode == TV_CRYPT_MODE_ECB || p.mode == TV_CRYPT_MODE_CBC) ? (alg == 48 ? 16 : 8) : 1;
        // One cipher object serves every split and both directions. Each pass re-initialises it
        // first, so init must discard all state left by the previous pass.
        auto c = makeCipher(ctx.get(), alg);
        // Encrypting and decrypting the same split checks both directions against the record's
        // fixed pt and ct.
        for (const auto& pieces : splittings(pt.size(), rng)) {
            ASSERT_EQ(tv_crypt_cipher_encrypt_init(c.get(), key.data(), key.size(), &p),
                      TV_CRYPT_OK);
            EXPECT_EQ(toHex(runPieces(c.get(), pt, pieces, true, quantum)), toHex(ct));
            ASSERT_EQ(tv_crypt_cipher_decrypt_init(c.get(), key.data(), key.size(), &p),
                      TV_CRYPT_OK);
            EXPECT_EQ(toHex(runPieces(c.get(), ct, pieces, false, quantum)), toHex(pt));
        }
        // In place, and a copy taken after the first block carries on identically.
        ASSERT_EQ(tv_crypt_cipher_encrypt_init(c.get(), key.data(), key.size(), &p), TV_CRYPT_OK);
        Bytes buffer = pt;
        // The first chunk is 5 bytes for stream modes and one block for ECB and CBC, capped at the
        // vector's length so an empty vector uses 0.
        const size_t first = std::min<size_t>(quantum == 1 ? 5 : quantum, buffer.size());
        ASSERT_EQ(tv_crypt_cipher_encrypt_inplace(c.get(), buffer.data(), first), TV_CRYPT_OK);
        tv_crypt_cipher* copy = nullptr;
        // Duplicates the cipher after the first chunk. Both the original and the copy then finish
        // the same data and must each produce the whole expected ciphertext.
        ASSERT_EQ(tv_crypt_cipher_dup(c.get(), &copy), TV_CRYPT_OK);
        // CipherPtr takes ownership, so the copy is freed even when a later ASSERT returns early.
        CipherPtr copyOwner(copy);
        Bytes other = buffer;
        ASSERT_EQ(
            tv_crypt_cipher_encrypt_inplace(c.get(), buffer.data() + first, buffer.size() - first),
            TV_CRYPT_OK);
        ASSERT_EQ(tv_crypt_cipher_encrypt_inplace(copy, other.data() + first, other.size() - first),
                  TV_CRYPT_OK);
        EXPECT_EQ(toHex(buffer), toHex(ct));
        EXPECT_EQ(toHex(other), toHex(ct));
    }
}

TEST(MacVectors, AllSplits) {
    auto ctx = makeContext();
    std::mt19937 rng(11);
    const auto vectors = readVectors("mac_vectors.txt");
    ASSERT_FALSE(vectors.empty());
    for (const Record& r : vectors) {
        SCOPED_TRACE(r.at("source"));
        const Bytes key = bytes(r, "key");
        const Bytes iv = bytes(r, "iv");
        const Bytes msg = bytes(r, "msg");
        const Bytes mac = bytes(r, "mac");
        tv_crypt_mac_params p{};
        // Kind, period and master section come straight from the record; empty IVs become a null
        // pointer.
        p.kind = int(num(r, "kind"));
        p.period = size_t(num(r, "period"));
        p.master_section = size_t(num(r, "master"));
        p.iv = iv.empty() ? nullptr : iv.data();
        p.iv_length = iv.size();
        auto c = makeCipher(ctx.get(), int(num(r, "alg")));
        for (const auto& pieces : splittings(msg.size(), rng)) {
            // Re-initialised for every split, so state from the previous tag must not carry over.
            ASSERT_EQ(tv_crypt_mac_init(c.get(), key.data(), key.size(), &p), TV_CRYPT_OK);
            size_t done = 0;
            for (const size_t piece : pieces) {
                ASSERT_EQ(tv_crypt_mac_update(c.get(), msg.data() + done, piece), TV_CRYPT_OK);
                done += piece;
            }
            // The buffer is sized to the expected tag, and final must report that same length
            // back.
            Bytes out(mac.size());
            size_t length = out.size();
            ASSERT_EQ(tv_crypt_mac_final(c.get(), out.data(), &length), TV_CRYPT_OK);
            EXPECT_EQ(length, mac.size());
            EXPECT_EQ(toHex(out), toHex(mac));
        }
    }
}
