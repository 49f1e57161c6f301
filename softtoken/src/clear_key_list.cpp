/*
 * Seals and opens the list of object ids and file digests under the token key, bound to a fixed
 * context label. The list is flattened into records of one length byte, the id and a 32-byte
 * SHA-256 digest. open parses those records back and replaces the caller's list only when every
 * record is whole.
 */
#include "clear_key_list.h"

#include <openssl/evp.h>

#include "ck_error.h"
#include "ossl.h"

namespace softtoken {
namespace clear_key_list {

namespace {
constexpr size_t kDigestLength = 32;
const char kContextLabel[] = "tavinel softtoken clear keys left";

Bytes context() {
    // sizeof counts the terminating NUL, so the label's zero byte is part of the context too.
    return Bytes(kContextLabel, kContextLabel + sizeof kContextLabel);
}
}  // namespace

Bytes digestOf(const Bytes& file) {
    return ossl::digest(EVP_sha256(), file);
}

Bytes seal(const sealing::Key& tokenKey, const List& list) {
    // Each entry: the id's length (one byte), the id, the digest.
    tv::SecureBytes plain;
    for (const auto& entry : list) {
        // An id of 256 bytes or more would not fit the one-byte length, and a digest of another
        // size would break the fixed-size parse in open.
        require(entry.first.size() < 256 && entry.second.size() == kDigestLength,
                CKR_GENERAL_ERROR);
        plain.push_back(static_cast<unsigned char>(entry.first.size()));
        plain.insert(plain.end(), entry.first.begin(), entry.first.end());
        plain.insert(plain.end(), entry.second.begin(), entry.second.end());
    }
    return sealing::seal(tokenKey, plain, context());
}

bool open(const sealing::Key& tokenKey, const Bytes& sealed, List& list) {
    tv::SecureBytes plain;
    if (!sealing::open(tokenKey, sealed, context(), plain)) {
        return false;
    }
    List out;
    for (size_t at = 0; at < plain.size();) {
        const size_t idLength = plain[at++];
        // Refuses a cut-short record: with 10 bytes left and an id length of 5, 5 + 32 exceeds 10
        // and the whole list is refused.
        if (plain.size() - at < idLength + kDigestLength) {
            return false;
        }
        const std::string id(plain.begin() + at, plain.begin() + at + idLength);
        at += idLength;
        out[id] = Bytes(plain.begin() + at, plain.begin() + at + kDigestLength);
        at += kDigestLength;
    }
    // The caller's list changes only after the whole plaintext has parsed; a repeated id keeps its
    // last digest.
    list.swap(out);
    return true;
}

}  // namespace clear_key_list
}  // namespace softtoken
