#include "tv/private_key_files.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cctype>

#include "tv/hex.h"
#include "tv/safe_files.h"
#include "tv/secure_bytes.h"

namespace tv::files {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A block "-----BEGIN <label>-----" whose label ends in "PRIVATE KEY" (or OpenPGP's "PRIVATE KEY
// BLOCK").
bool holdsPemPrivateKey(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kEnd = "-----";
    for (size_t at = text.find(kBegin); at != std::string_view::npos;
         at = text.find(kBegin, at + 1)) {
        const size_t label = at + kBegin.size();
        const size_t end = text.find(kEnd, label);
        const size_t line = text.find('\n', label);
        if (end == std::string_view::npos || end > line) {
            continue;
        }
        const std::string_view name = text.substr(label, end - label);
        if (endsWith(name, "PRIVATE KEY") || endsWith(name, "PRIVATE KEY BLOCK")) {
            return true;
        }
    }
    return false;
}

// The whole of the bytes one DER private key: PKCS#8 (plain, or encrypted by a password-based
// scheme: the same structure with another algorithm is a digest's), a key of its own structure,
// or a PKCS#12 key store. OpenSSL's error queue is left as it was.
bool holdsWholeDerPrivateKey(std::string_view bytes) {
    const auto* start = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = start + bytes.size();
    const long length = static_cast<long>(bytes.size());
    const unsigned char* cursor = start;
    ERR_set_mark();
    PKCS8_PRIV_KEY_INFO* plain = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
    bool found = plain != nullptr && cursor == end;
    PKCS8_PRIV_KEY_INFO_free(plain);
    if (!found) {
        cursor = start;
        X509_SIG* sealed = d2i_X509_SIG(nullptr, &cursor, length);
        if (sealed != nullptr && cursor == end) {
            const X509_ALGOR* algorithm = nullptr;
            X509_SIG_get0(sealed, &algorithm, nullptr);
            const int nid = OBJ_obj2nid(algorithm->algorithm);
            found = nid != NID_undef &&
                    EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) == 1;
        }
        X509_SIG_free(sealed);
    }
    for (const int type : {EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_DSA}) {
        if (!found) {
            cursor = start;
            EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &cursor, length);
            found = key != nullptr && cursor == end;
            EVP_PKEY_free(key);
        }
    }
    if (!found) {
        cursor = start;
        PKCS12* store = d2i_PKCS12(nullptr, &cursor, length);
        found = store != nullptr && cursor == end;
        PKCS12_free(store);
    }
    ERR_pop_to_mark();
    return found;
}

// As OpenSSL reads a DER key file: the key, then perhaps a line end or padding it leaves unread.
bool holdsDerPrivateKey(std::string_view bytes) {
    if (holdsWholeDerPrivateKey(bytes)) {
        return true;
    }
    size_t length = bytes.size();
    while (length > 0 && (isSpace(bytes[length - 1]) || bytes[length - 1] == '\0')) {
        --length;
    }
    return length < bytes.size() && length > 0 && holdsWholeDerPrivateKey(bytes.substr(0, length));
}

// tvcrypt's key file: among the words taken two at a time, "private" and a hexadecimal number of
// a key's size (32 bytes or more), so that a text that says "private" before a number is none.
bool holdsKeyText(std::string_view text) {
    std::string_view words[2];
    size_t count = 0;
    for (size_t at = 0; at < text.size();) {
        if (isSpace(text[at])) {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !isSpace(text[end])) {
            ++end;
        }
        words[count++ % 2] = text.substr(at, end - at);
        if (count % 2 == 0 && words[0] == "private" &&
            tv::hex::decode<tv::SecureBytes>(words[1]).value_or(tv::SecureBytes()).size() >= 32) {
            return true;
        }
        at = end;
    }
    return false;
}

// A secret key as encrypt --key-file reads it: 32 bytes of hexadecimal digits and white space.
bool holdsSecretKeyText(std::string_view text) {
    size_t digits = 0;
    for (const char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
            ++digits;
        } else if (!isSpace(c)) {
            return false;
        }
    }
    return digits == 64;
}

}  // namespace

std::string privateKeyKind(std::string_view bytes) {
    if (holdsPemPrivateKey(bytes)) {
        return "a PEM private key";
    }
    if (holdsKeyText(bytes)) {
        return "a private key file of tvcrypt";
    }
    if (holdsSecretKeyText(bytes)) {
        return "a secret key (64 hexadecimal digits, as encrypt --key-file reads)";
    }
    if (holdsDerPrivateKey(bytes)) {
        return "a DER private key";
    }
    return "";
}

std::string privateKeyKindOfFile(const std::string& path) {
    tv::SecureString bytes;
    try {
        readFile(path, kMaxPrivateKeyFile, bytes, Links::refuse);
    } catch (const FileError&) {
        return "";
    }
    return privateKeyKind(bytes);
}

}  // namespace tv::files
