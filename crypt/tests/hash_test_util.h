// Helpers of the hash tests: vector files, hex, a tv_crypt context and hashing through the public
// objects in chosen pieces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "tv_crypt.h"

namespace hashtest {

using tvtest::Bytes;
using tvtest::CtxPtr;
using tvtest::readTable;
using tvtest::toHex;
using tvtest::trim;

// Spaces and colons between digit pairs are dropped; any other bad input makes tvtest::hex throw
// std::runtime_error.
inline Bytes fromHex(const std::string& hex) {
    return tvtest::hex(hex);
}

// Maps the names used in the vector files to hash type constants. An unknown name records a
// failure and returns -1, which tv_crypt_hash_new rejects as unsupported.
inline int typeByName(const std::string& name) {
    if (name == "gost94cp")
        return TV_CRYPT_HASH_GOSTR3411_94_CRYPTOPRO;
    if (name == "streebog256")
        return TV_CRYPT_HASH_STREEBOG_256;
    if (name == "streebog512")
        return TV_CRYPT_HASH_STREEBOG_512;
    if (name == "gost94test")
        return TV_CRYPT_HASH_GOSTR3411_94_TEST;
    ADD_FAILURE() << "unknown hash type " << name;
    return -1;
}

// Message notation of the vector files: text:, hex:, repeat:<count>:<text>.
inline Bytes parseMessage(const std::string& field) {
    // A leading space separates the field from '|'; text keeps everything after "text:".
    const std::string f = field.substr(field.find_first_not_of(' '));
    // rfind with start position 0 only matches at the front, so this is a prefix test.
    if (f.rfind("text:", 0) == 0) {
        std::string text = f.substr(5);
        // Only trailing spaces are cut: "text: abc " becomes " abc". An all-space text makes
        // find_last_not_of return npos, and npos + 1 wraps to 0, giving an empty message.
        text = text.substr(0, text.find_last_not_of(' ') + 1);
        return Bytes(text.begin(), text.end());
    }
    if (f.rfind("hex:", 0) == 0) {
        return fromHex(trim(f.substr(4)));
    }
    if (f.rfind("repeat:", 0) == 0) {
        // The count runs from after "repeat:" to the next colon: "repeat:3:ab" gives count 3 and
        // unit "ab", so six bytes. The unit is trimmed, so blanks around it are not repeated.
        const size_t colon = f.find(':', 7);
        const size_t count = std::stoul(f.substr(7, colon - 7));
        const std::string unit = trim(f.substr(colon + 1));
        Bytes out;
        for (size_t i = 0; i < count; ++i) {
            out.insert(out.end(), unit.begin(), unit.end());
        }
        return out;
    }
    ADD_FAILURE() << "bad message field " << field;
    return {};
}

// The deleters let HashPtr and HmacPtr free objects on every exit path, including failed ASSERTs.
struct HashDeleter {
    void operator()(tv_crypt_hash* hash) const { tv_crypt_hash_free(hash); }
};
struct HmacDeleter {
    void operator()(tv_crypt_hmac* hmac) const { tv_crypt_hmac_free(hmac); }
};
using HashPtr = std::unique_ptr<tv_crypt_hash, HashDeleter>;
using HmacPtr = std::unique_ptr<tv_crypt_hmac, HmacDeleter>;

// A context without rng: hashing needs none.
inline CtxPtr makeContext() {
    // Passing false leaves the rng callback null.
    return tvtest::makeContext(false);
}

// Hashes data fed in pieces of the given sizes (the rest in one last piece).
inline Bytes ourHash(tv_crypt_ctx* ctx, int type, const Bytes& data,
                     const std::vector<size_t>& pieces = {}) {
    // EXPECT rather than ASSERT lets the helper still return a value. A failed creation then shows
    // up as a failed expectation and a mismatched digest.
    tv_crypt_hash* raw = nullptr;
    EXPECT_EQ(tv_crypt_hash_new(ctx, type, &raw), TV_CRYPT_OK);
    HashPtr hash(raw);
    EXPECT_EQ(tv_crypt_hash_init(hash.get()), TV_CRYPT_OK);
    size_t offset = 0;
    for (const size_t piece : pieces) {
        // Each piece is clamped to the bytes left, so a piece list longer than the data is fine.
        // Offset never passes data.size(), so the subtraction cannot wrap.
        const size_t n = std::min(piece, data.size() - offset);
        tv_crypt_hash_update(hash.get(), data.data() + offset, n);
        offset += n;
    }
    // The remainder goes in one last update, which may be empty when the pieces covered
    // everything.
    tv_crypt_hash_update(hash.get(), data.data() + offset, data.size() - offset);
    // 64 bytes fit every digest; the buffer is cut to the length that final reports.
    Bytes out(64);
    size_t length = out.size();
    EXPECT_EQ(tv_crypt_hash_final(hash.get(), out.data(), &length), TV_CRYPT_OK);
    out.resize(length);
    return out;
}

// Works like ourHash, but keys the object with init before feeding the data in the given pieces.
inline Bytes ourHmac(tv_crypt_ctx* ctx, int type, const Bytes& key, const Bytes& data,
                     const std::vector<size_t>& pieces = {}) {
    tv_crypt_hmac* raw = nullptr;
    EXPECT_EQ(tv_crypt_hmac_new(ctx, type, &raw), TV_CRYPT_OK);
    HmacPtr hmac(raw);
    EXPECT_EQ(tv_crypt_hmac_init(hmac.get(), key.data(), key.size()), TV_CRYPT_OK);
    size_t offset = 0;
    for (const size_t piece : pieces) {
        const size_t n = std::min(piece, data.size() - offset);
        tv_crypt_hmac_update(hmac.get(), data.data() + offset, n);
        offset += n;
    }
    tv_crypt_hmac_update(hmac.get(), data.data() + offset, data.size() - offset);
    Bytes out(64);
    size_t length = out.size();
    EXPECT_EQ(tv_crypt_hmac_final(hmac.get(), out.data(), &length), TV_CRYPT_OK);
    out.resize(length);
    return out;
}

}  // namespace hashtest
