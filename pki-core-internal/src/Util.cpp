// Base64 over OpenSSL's Base64 BIO, and X.509 extensions from an OID and a DER value.
#include "Util.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "tv/openssl_handles.h"

namespace Base64 {

namespace {

// A Base64 filter in front of the given BIO, on one line.
openssl::BioPtr base64Chain(BIO* next) {
    // Taking ownership first means the next BIO is freed if creating the filter fails.
    openssl::BioPtr nextOwner(next);
    if (!nextOwner) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    BIO* filter = BIO_new(BIO_f_base64());
    if (filter == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // NO_NL makes the encoder write one line with no breaks, and makes the decoder expect input
    // without line breaks.
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    return openssl::BioPtr(BIO_push(filter, nextOwner.release()));
}

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

std::string encode(const void* data, unsigned int size) {
    const openssl::BioPtr chain = base64Chain(BIO_new(BIO_s_mem()));
    // BIO_write takes an int, so a size above INT_MAX is refused instead of being cast.
    if (size > static_cast<unsigned int>(INT_MAX)) {
        BOOST_THROW_EXCEPTION(Base64EncodeException());
    }
    if (size != 0 &&
        BIO_write(chain.get(), data, static_cast<int>(size)) != static_cast<int>(size)) {
        BOOST_THROW_EXCEPTION(Base64EncodeException());
    }
    // The flush writes the last, padded group. For example, 4 input bytes give 8 characters, the
    // last 4 only after the flush.
    if (BIO_flush(chain.get()) != 1) {
        BOOST_THROW_EXCEPTION(Base64EncodeException());
    }
    BUF_MEM* memory = nullptr;
    // The text is held in the memory BIO behind the filter, reached through BIO_next.
    BIO_get_mem_ptr(BIO_next(chain.get()), &memory);
    if (memory == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return std::string(memory->data, memory->length);
}

// Accepts a size divisible by 4 made of letters followed by at most two '='. For example, "QUJD"
// and "QQ==" pass, while "Q===" (three pads) and "QQ=Q" (a letter after a pad) fail; characters
// after a NUL within size are not checked.
bool isValid(const char* text, size_t size) {
    if (size % 4 != 0) {
        return false;
    }
    const size_t length = strnlen(text, size);
    size_t letters = 0;
    while (letters < length && isBase64Letter(text[letters])) {
        ++letters;
    }
    const size_t padding = length - letters;
    return padding <= 2 &&
           std::all_of(text + letters, text + length, [](char c) { return c == '='; });
}

std::vector<unsigned char> decodeBytes(std::string text) {
    // Newlines are removed first because the filter reads one line only; text that then becomes
    // empty decodes to no bytes.
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    if (!isValid(text.data(), text.size())) {
        BOOST_THROW_EXCEPTION(Base64DecodeException()
                              << tag_comment("Invalid base64 data: " + text));
    }
    std::vector<unsigned char> bytes;
    if (text.empty()) {
        return bytes;
    }
    const openssl::BioPtr chain =
        base64Chain(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    size_t used = 0;
    for (;;) {
        // The buffer grows by 512 bytes for each read and is trimmed to the bytes actually read
        // once a read returns 0.
        bytes.resize(used + 512);
        const int got = BIO_read(chain.get(), bytes.data() + used, 512);
        if (got < 0) {
            BOOST_THROW_EXCEPTION(Base64DecodeException());
        }
        if (got == 0) {
            break;
        }
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    // Non-empty text that passed isValid but yielded no byte is refused rather than returned
    // empty.
    if (bytes.empty()) {
        BOOST_THROW_EXCEPTION(Base64DecodeException());
    }
    return bytes;
}

}  // namespace Base64

X509_EXTENSION* createX509Extension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value) {
    // Passing 0 as no_name lets oid be a known short or long name as well as a dotted number.
    const openssl::Asn1ObjectPtr object(OBJ_txt2obj(oid.c_str(), 0));
    if (!object) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    const openssl::Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
    if (!octets ||
        ASN1_OCTET_STRING_set(octets.get(), value.data(), static_cast<int>(value.size())) != 1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    X509_EXTENSION* extension =
        X509_EXTENSION_create_by_OBJ(nullptr, object.get(), critical ? 1 : 0, octets.get());
    if (extension == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // The caller owns the returned extension.
    return extension;
}
