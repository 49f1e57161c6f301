// AES-256-GCM sealing of cached PINs under the per-user key file.
#include "PinSealer.h"

#include <sys/random.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "PrivateFiles.h"
#include "Util.h"
#include "Log.h"
#include "tv/openssl_handles.h"

namespace {

// A sealed PIN is laid out as nonce, then padded ciphertext, then tag, and the whole is
// Base64-encoded.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// PINs are padded to a multiple of this many bytes (after a 2-byte length).
constexpr size_t kPadBlock = 32;
// The prefix plus the serial number forms the GCM associated data, so a sealed PIN moved to
// another serial number's entry fails to open.
constexpr char kAssociatedPrefix[] = "tvplugin-pcache-1:";

// getrandom may return fewer bytes than asked for; the loop goes on until all size bytes are
// filled, retries on EINTR and throws on any other error.
void randomBytes(unsigned char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("no random bytes"));
        }
        done += static_cast<size_t>(got);
    }
}

openssl::EvpCipherPtr aesGcm() {
    // Fetched from the provider, so an engine set as default never stands in for it.
    openssl::EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return cipher;
}

std::string associatedData(const std::string& id) {
    return kAssociatedPrefix + id;
}

}  // namespace

PinSealer::PinSealer(std::string keyPath) : m_keyPath(std::move(keyPath)) {}

// A missing file gives none with no warning. The bytes are copied into secure storage and the
// source wiped first. Any other shape than a regular file, or a length other than 32, gives none
// with a warning.
boost::optional<tv::SecureBytes> PinSealer::keyIn(privatefiles::FileContent& file) {
    if (file.shape == privatefiles::FileContent::Shape::missing) {
        return boost::none;
    }
    tv::SecureBytes key(file.bytes.begin(), file.bytes.end());
    if (!file.bytes.empty()) {
        OPENSSL_cleanse(&file.bytes[0], file.bytes.size());
    }
    if (file.shape != privatefiles::FileContent::Shape::file || key.size() != kKeySize) {
        FBLOG_WARN("PinCache", "the PIN cache key file is damaged; cached PINs cannot be read");
        return boost::none;
    }
    return key;
}

// Used only for opening, so a key path that is not a regular file throws here instead of being
// replaced; a missing or damaged key gives none.
boost::optional<tv::SecureBytes> PinSealer::readKey() const {
    privatefiles::FileContent file = privatefiles::read(m_keyPath, kKeySize);
    if (file.shape == privatefiles::FileContent::Shape::notAFile) {
        BOOST_THROW_EXCEPTION(InternalErrorException()
                              << tag_comment("The PIN cache key path is not a regular file"));
    }
    return keyIn(file);
}

// A missing, damaged or non-file key is replaced by a fresh random one; the staging string is
// wiped whether replace succeeds or throws.
tv::SecureBytes PinSealer::readOrMakeKey() const {
    privatefiles::FileContent file = privatefiles::read(m_keyPath, kKeySize);
    if (file.shape == privatefiles::FileContent::Shape::notAFile) {
        // Nothing can be read there: a new key takes its place, as it does a damaged key file.
        FBLOG_WARN("PinCache", "the PIN cache key path is not a regular file; it is replaced");
        privatefiles::clearPlace(m_keyPath);
    } else if (boost::optional<tv::SecureBytes> key = keyIn(file)) {
        return std::move(*key);
    }
    tv::SecureBytes key(kKeySize);
    randomBytes(key.data(), key.size());
    std::string content(reinterpret_cast<const char*>(key.data()), key.size());
    try {
        privatefiles::replace(m_keyPath, content);
    } catch (...) {
        OPENSSL_cleanse(&content[0], content.size());
        throw;
    }
    OPENSSL_cleanse(&content[0], content.size());
    return key;
}

// Reads or makes the key only for its side effect, so the key file exists before a save needs it.
void PinSealer::requireKey() const {
    readOrMakeKey();
}

std::string PinSealer::seal(const std::string& id, const tv::SecureString& pin) const {
    // The length must fit the 2-byte big-endian prefix.
    if (pin.size() > 0xFFFF) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("PIN too long to cache"));
    }
    const tv::SecureBytes key = readOrMakeKey();
    // The 2-byte prefix plus the PIN is rounded up to whole 32-byte blocks: a 6-character PIN
    // needs 8 bytes and is padded to 32, while a 31-character PIN needs 33 and is padded to 64, so
    // every PIN up to 30 characters seals to the same size.
    const size_t padded = (2 + pin.size() + kPadBlock - 1) / kPadBlock * kPadBlock;
    tv::SecureBytes plain(padded, 0);
    plain[0] = static_cast<unsigned char>(pin.size() >> 8);
    plain[1] = static_cast<unsigned char>(pin.size() & 0xFF);
    std::memcpy(plain.data() + 2, pin.data(), pin.size());

    // For a 6-character PIN this is 12 + 32 + 16 = 60 bytes, whose Base64 text is 80 characters.
    std::vector<unsigned char> sealed(kNonceSize + padded + kTagSize);
    randomBytes(sealed.data(), kNonceSize);
    const std::string aad = associatedData(id);
    const openssl::EvpCipherPtr cipher = aesGcm();
    const openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    int final = 0;
    // The first update, with no output buffer, feeds the associated data; GCM writes as many
    // ciphertext bytes as it reads, so the tag goes directly after the padded bytes.
    if (!ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher.get(), key.data(), sealed.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed.data() + kNonceSize, &length, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kNonceSize + length, &final) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + padded) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return Base64::encode(sealed.data(), static_cast<unsigned int>(sealed.size()));
}

boost::optional<tv::SecureString> PinSealer::open(const std::string& id,
                                                  const std::string& sealedText) const {
    // A missing or unusable key makes every cached PIN read as absent rather than raise an error.
    const boost::optional<tv::SecureBytes> key = readKey();
    if (!key) {
        return boost::none;
    }
    std::vector<unsigned char> sealed;
    try {
        sealed = Base64::decode<std::vector<unsigned char>>(sealedText);
    } catch (const Base64DecodeException&) {
        return boost::none;
    }
    // A sealed text that is too short, or whose ciphertext is not a whole number of blocks, cannot
    // have come from seal and gives none before any decryption.
    if (sealed.size() < kNonceSize + kPadBlock + kTagSize ||
        (sealed.size() - kNonceSize - kTagSize) % kPadBlock != 0) {
        return boost::none;
    }
    const size_t padded = sealed.size() - kNonceSize - kTagSize;
    tv::SecureBytes plain(padded);
    const std::string aad = associatedData(id);
    const openssl::EvpCipherPtr cipher = aesGcm();
    const openssl::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key->data(), sealed.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &length, sealed.data() + kNonceSize,
                          static_cast<int>(padded)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                            sealed.data() + kNonceSize + padded) != 1) {
        // Failures in setup throw, while a tag that does not match only gives none below.
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    int final = 0;
    // The tag is checked here. A different key, another serial number or altered bytes all fail
    // it, and the OpenSSL error queue is cleared so the failure does not show up in a later
    // OpenSSL error report.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + length, &final) != 1) {
        ERR_clear_error();
        FBLOG_WARN("PinCache", "a cached PIN does not open under this user's key; it is ignored");
        return boost::none;
    }
    // The big-endian length prefix must fit in the bytes after it, so a value larger than padded
    // minus 2 is rejected.
    const size_t pinSize = (static_cast<size_t>(plain[0]) << 8) | plain[1];
    if (pinSize > padded - 2) {
        return boost::none;
    }
    return tv::SecureString(reinterpret_cast<const char*>(plain.data()) + 2, pinSize);
}
