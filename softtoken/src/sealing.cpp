/*
 * Seals and opens secrets with AES-256-GCM, where each sealed value is a random 12-byte nonce,
 * then the cipher text, then a 16-byte tag. The context is fed in as additional authenticated
 * data, so it is checked but never stored. start prepares a cipher context for either direction
 * from the key, nonce and context, and seal and open then run the data and the tag through it.
 */
#include "sealing.h"

#include <cerrno>
#include <climits>

#include <openssl/evp.h>
#include <sys/random.h>

#include "ck_error.h"
#include "tv/openssl_handles.h"

namespace softtoken {
namespace sealing {

namespace {

constexpr size_t kNonceLength = 12;
constexpr size_t kTagLength = 16;

// Fetched from the default provider, so an engine that the calling program made the default
// never sees the token's keys.
openssl::EvpCipherPtr aesGcm() {
    openssl::EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    require(cipher != nullptr, CKR_FUNCTION_FAILED);
    return cipher;
}

openssl::EvpCipherCtxPtr start(const Key& key, const unsigned char* nonce, const Bytes& context,
                               bool encrypting) {
    // The key must be exactly 32 bytes, and the context length must fit the int that EVP takes.
    require(key.size() == kKeyLength && context.size() < INT_MAX, CKR_FUNCTION_FAILED);
    const openssl::EvpCipherPtr cipher = aesGcm();
    openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    require(ctx != nullptr, CKR_HOST_MEMORY);
    int length = 0;
    // A null output pointer makes EVP_CipherUpdate take the context as authenticated-only data,
    // and an empty context skips that step.
    require(EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.data(), nonce, encrypting ? 1 : 0,
                               nullptr) == 1 &&
                (context.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &length, context.data(),
                                                     static_cast<int>(context.size())) == 1),
            CKR_FUNCTION_FAILED);
    return ctx;
}

}  // namespace

void fillRandom(unsigned char* out, size_t length) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        // A call interrupted by a signal (EINTR) is retried; a zero return or any other error
        // throws.
        require(n > 0 || (n < 0 && errno == EINTR), CKR_FUNCTION_FAILED);
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

Key newKey() {
    Key key(kKeyLength);
    fillRandom(key.data(), key.size());
    return key;
}

Bytes seal(const Key& key, const tv::SecureBytes& plain, const Bytes& context) {
    // This bound keeps the total output length and the int casts below from overflowing.
    require(plain.size() < INT_MAX - kNonceLength - kTagLength, CKR_FUNCTION_FAILED);
    // For a 5-byte plain text, out is 12 + 5 + 16 = 33 bytes, and the tag starts at offset 17.
    Bytes out(kNonceLength + plain.size() + kTagLength);
    fillRandom(out.data(), kNonceLength);
    const openssl::EvpCipherCtxPtr ctx = start(key, out.data(), context, true);
    int length = 0;
    int tail = 0;
    // GCM writes one output byte per input byte, so the tag goes right after nonce plus plain
    // size.
    require(EVP_CipherUpdate(ctx.get(), out.data() + kNonceLength, &length, plain.data(),
                             static_cast<int>(plain.size())) == 1 &&
                EVP_CipherFinal_ex(ctx.get(), out.data() + kNonceLength + length, &tail) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLength,
                                    out.data() + kNonceLength + plain.size()) == 1,
            CKR_FUNCTION_FAILED);
    return out;
}

bool open(const Key& key, const Bytes& sealed, const Bytes& context, tv::SecureBytes& plain) {
    // A value too short to hold a nonce and tag, or too long for int lengths, gives false rather
    // than throwing.
    if (sealed.size() < kNonceLength + kTagLength || sealed.size() > INT_MAX) {
        return false;
    }
    const size_t length = sealed.size() - kNonceLength - kTagLength;
    const openssl::EvpCipherCtxPtr ctx = start(key, sealed.data(), context, false);
    Bytes tag(sealed.end() - kTagLength, sealed.end());
    tv::SecureBytes out(length);
    int done = 0;
    int tail = 0;
    const bool good =
        EVP_CipherUpdate(ctx.get(), out.data(), &done, sealed.data() + kNonceLength,
                         static_cast<int>(length)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLength, tag.data()) == 1 &&
        EVP_CipherFinal_ex(ctx.get(), out.data() + done, &tail) == 1;
    if (!good) {
        return false;  // out is wiped as it goes
    }
    // plain changes only when the whole value authenticated.
    plain.swap(out);
    return true;
}

}  // namespace sealing
}  // namespace softtoken
