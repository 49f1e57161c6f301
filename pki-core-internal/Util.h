// Conversions and OpenSSL helpers every part of the plug-in core uses: one-line Base64, DER
// encoding and decoding of OpenSSL objects, and X.509 extensions from an OID and a DER value.
// Failures throw the core's exceptions (Exception.h).
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "Exception.h"

namespace Base64 {

// Standard alphabet with "=" padding, on one line.
std::string encode(const void* data, unsigned int size);

// True when size is a multiple of 4 and the text (up to a NUL) is Base64 letters followed by at
// most two "=".
bool isValid(const char* text, size_t size);

// Line feeds are dropped first; anything else that is not Base64 throws Base64DecodeException.
std::vector<unsigned char> decodeBytes(std::string text);

template <typename Container>
Container decode(std::string text) {
    const std::vector<unsigned char> bytes = decodeBytes(std::move(text));
    return Container(bytes.begin(), bytes.end());
}

}  // namespace Base64

// A new extension (owned by the caller) with the given OID (dotted or a registered name) and DER
// value.
X509_EXTENSION* createX509Extension(const std::string& oid, bool critical,
                                    const std::vector<unsigned char>& value);

// The DER encoding of an OpenSSL object through its i2d function.
template <typename T, typename Encoder>
std::vector<unsigned char> serializeOpensslObject(Encoder i2d, T* object) {
    const int length = i2d(object, nullptr);
    if (length < 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    std::vector<unsigned char> der(static_cast<size_t>(length), 0);
    unsigned char* cursor = der.data();
    const int written = i2d(object, &cursor);
    if (written < 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    der.resize(static_cast<size_t>(written));
    return der;
}

// The same for an object handed over by its owner, which frees it once encoded.
template <typename T, typename Deleter, typename Encoder>
std::vector<unsigned char> serializeOpensslObject(Encoder i2d, std::unique_ptr<T, Deleter> object) {
    return serializeOpensslObject(i2d, object.get());
}

// Decodes the whole of der with the d2i function, handing the caller the object to own (with the
// object's handle from tv/openssl_handles.h).
template <typename T>
T* deserializeOpensslObject(T* (*d2i)(T**, const unsigned char**, long),
                            const std::vector<unsigned char>& der) {
    const unsigned char* cursor = der.data();
    T* object = d2i(nullptr, &cursor, static_cast<long>(der.size()));
    if (object == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return object;
}
